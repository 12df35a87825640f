// The framework's built-in web pages.
#include <mutex>

void ZRFhttpRegisterBuiltinPages() {
    static std::once_flag once;
    std::call_once(once, [] {});
}
