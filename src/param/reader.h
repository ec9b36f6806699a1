// How a parameter's value is decoded: the reader of param.h that takes it,
// or kValue for one its parser takes apart itself (a list of objects, a
// list of port ranges).
#pragma once

#include <string_view>

namespace rarada::param {

// kAny: not said; any reader may take it.
enum class Reader { kAny, kString, kBool, kInt, kDuration, kIntList, kStringList, kStringMap, kHostPort, kValue };

// "a string", "a duration", ...: what a reader takes, for an error's text.
std::string_view ReaderText(Reader reader);

}  // namespace rarada::param
