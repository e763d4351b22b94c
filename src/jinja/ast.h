// The parsed form of a template: a tree of statements over expression
// trees. Built once by the parser, read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "jinja/jinja.h"

namespace vorlan::jinja {

struct Expr {
  enum class Kind {
    kConst,    // value
    kName,     // name
    kAttr,     // operands[0] . name
    kItem,     // operands[0] [ operands[1] ]
    kNot,      // not operands[0]
    kAnd,      // operands[0] and operands[1]
    kOr,       // operands[0] or operands[1]
    kEqual,    // operands[0] == operands[1] == ... (a Python comparison chain)
    kDefined,  // operands[0] is defined (negated: is not defined)
  };
  Kind kind = Kind::kConst;
  base::OrderedJson value;
  std::string name;
  bool negated = false;
  std::vector<std::unique_ptr<Expr>> operands;
};

struct Node;
using Body = std::vector<Node>;

struct Branch {
  std::unique_ptr<Expr> test;
  Body body;
};

struct Node {
  enum class Kind { kText, kPrint, kIf, kFor };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;             // kText: the data; kPrint: the expression as written
  std::unique_ptr<Expr> expr;   // kPrint: the value; kFor: the iterable
  std::string target;           // kFor: the loop variable
  std::vector<Branch> branches; // kIf: if and elif arms
  Body body;                    // kIf: the else arm; kFor: the loop body
};

struct Program {
  Body body;
};

}  // namespace vorlan::jinja
