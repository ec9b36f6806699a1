// JSONPath (RFC 9535): a query compiled once, when a check's parameters are
// read, and run against many documents. A Path is immutable and cheap to
// copy, so one compiled query may serve every run and thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addon/jsonpath/document.h"
#include "base/error.h"

namespace rarada::addon::jsonpath {

namespace ast {
struct Compiled;
}

class Path {
 public:
  // Filters, parentheses and function calls nested deeper than this are
  // refused when compiling, so that neither the compiler nor a query run
  // can exhaust the stack.
  static constexpr int kMaxNesting = 64;
  // One query run visits at most this many nodes (the nodes its selectors
  // look at and the nodes it selects, filters' inner queries included), so
  // that a query whose segments multiply cannot run away on a large answer.
  static constexpr std::uint64_t kMaxSteps = std::uint64_t{1} << 24;

  // The query, or why it is not a well-formed, well-typed JSONPath query
  // (the reason names the byte offset where it went wrong).
  static base::Expected<Path> Compile(std::string_view text);

  // The nodes the query selects from `root`, in the RFC's order: the
  // elements of an array in array order, the members of an object in the
  // order they were written, a node before its descendants. At most
  // `max_nodes` are taken; the run stops there.
  base::Expected<std::vector<Node>> Select(Node root,
                                           std::size_t max_nodes = std::numeric_limits<std::size_t>::max()) const;

  const std::string& text() const;

 private:
  explicit Path(std::shared_ptr<const ast::Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const ast::Compiled> compiled_;
};

// Sentinel in the chain of a run that reached Path::kMaxSteps.
const base::Error& ErrTooManySteps();

}  // namespace rarada::addon::jsonpath
