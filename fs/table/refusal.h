#pragma once

#include <string>

namespace tovi::fs {

class AccessResponse;
class Table;

// How a server's refusal reads in a trace: the access that it refused, if it says so, with the
// family's name as the table's schema knows it; else the error's text and number.
std::string DescribeRefusal(Table& table, int err, const AccessResponse* access);

}  // namespace tovi::fs
