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
