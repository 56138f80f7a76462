/*
 * Keeps a list of pools for each dispatch queue; a new pool puts itself at the head of its maker's
 * list.
 */
#include "fs/rpc/slab.h"

#include <array>
#include <utility>

#include "fs/rpc/dispatch.h"

namespace tovi::fs {
namespace {

std::array<BaseSlab*, GlobalDispatch::CpuQ_Max> slabHead;

}  // namespace

BaseSlab::BaseSlab(const char* objName)
    : objName_(objName), next_(std::exchange(slabHead[GlobalDispatch::GetMyQid()], this)) {}

BaseSlab* BaseSlab::First() { return slabHead[GlobalDispatch::GetMyQid()]; }

}  // namespace tovi::fs
