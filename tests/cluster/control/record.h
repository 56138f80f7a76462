#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cluster/types.h"

namespace tovi::fs::test {

// Values as the text that they travel in. Reading throws std::runtime_error for any other text.
// Numbers may be written as in C, and lists have commas between their elements.

inline std::string ToText(std::string_view text) { return std::string(text); }
std::string ToText(Node node);
std::string ToText(Fault fault);
std::string ToText(Procedure procedure);
std::string ToText(const FidMsg& fid);
std::string ToText(std::integral auto number) { return std::to_string(number); }

template <typename Element>
std::string ToText(const std::vector<Element>& list) {
  std::string text;
  for (const Element& element : list) text += (text.empty() ? "" : ",") + ToText(element);
  return text;
}

inline void FromText(const std::string& text, std::string& value) { value = text; }
void FromText(const std::string& text, Node& node);
void FromText(const std::string& text, Fault& fault);
void FromText(const std::string& text, Procedure& procedure);
void FromText(const std::string& text, FidMsg& fid);

uint64_t ParseNumber(const std::string& text);
std::vector<std::string> Split(std::string_view text, char separator);

template <std::integral Number>
void FromText(const std::string& text, Number& number) {
  number = static_cast<Number>(ParseNumber(text));
}

template <typename Element>
void FromText(const std::string& text, std::vector<Element>& list) {
  list.clear();
  for (const std::string& word : Split(text, ',')) FromText(word, list.emplace_back());
}

template <typename Value>
void FromText(const std::string& text, std::optional<Value>& value) {
  FromText(text, value.emplace());
}

// Named values, in order: the arguments of a control command, or one line of its answer.
class Record {
 public:
  using Field = std::pair<std::string, std::string>;

  // From a struct with `Fields`.
  template <typename Struct>
  static Record Of(Struct value) {
    Record record;
    Writer writer{record};
    value.Fields(writer);
    return record;
  }

  template <typename Value>
  Record& Set(std::string_view name, const Value& value) {
    fields_.emplace_back(name, ToText(value));
    return *this;
  }

  template <typename Value>
  Record& Set(std::string_view name, const std::optional<Value>& value) {
    return value ? Set(name, *value) : *this;
  }

  // Reading takes a value out, so that what is left over was not understood.

  template <typename Value>
  std::optional<Value> TakeIfThere(std::string_view name) {
    std::optional<Value> value;
    Reader{*this}(name, value);
    return value;
  }

  template <typename Value = std::string>
  Value Take(std::string_view name) {
    std::optional<Value> value = TakeIfThere<Value>(name);
    if (!value) throw std::runtime_error(std::string(name) + "= is missing");
    return std::move(*value);
  }

  // Members that the record lacks keep their defaults.
  template <typename Struct>
  Struct TakeFields() {
    Struct value;
    Reader reader{*this};
    value.Fields(reader);
    return value;
  }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  struct Writer {
    Writer& operator()(std::string_view name, const auto& value) {
      record.Set(name, value);
      return *this;
    }
    Record& record;
  };

  struct Reader {
    Reader& operator()(std::string_view name, auto& value) {
      if (const std::optional<std::string> text = record.TakeText(name)) FromText(*text, value);
      return *this;
    }
    Record& record;
  };

  std::optional<std::string> TakeText(std::string_view name);

  std::vector<Field> fields_;
};

}  // namespace tovi::fs::test
