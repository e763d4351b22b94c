/*
 * Mixes C++ forms in a short text: a namespace, a class template, a raw string with quotes inside,
 * a default argument and a range-based loop.
 */
#include <string>
namespace demo {
template <typename T>
class Box {
 public:
  explicit Box(T v) : value_(v) {}
  T get() const noexcept { return value_; }
 private:
  T value_;
};
}  // namespace demo

auto raw = R"json({"a": "b\n"})json";
int main() {
  demo::Box<int> b(42);
  bool ok = b.get() != 0 && true;
  return ok ? 0 : 1;
}

std::vector<std::string> split(const std::string& s, char sep = ',') {
  std::vector<std::string> out;
  for (auto c : s) { if (c == sep) out.emplace_back(); }
  return out;  // done
}
