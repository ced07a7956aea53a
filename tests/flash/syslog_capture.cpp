// Takes the place of the C library's syslog() in the flash test program.
#include "syslog_capture.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace flashtest {
namespace {
std::mutex gMu;
std::vector<std::string> &Lines()
{
    static std::vector<std::string> lines;
    return lines;
}

// Keeps one formatted line (for the two entry points below).
void Capture(const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(gMu);
    Lines().emplace_back(buf);
}
}  // namespace

std::vector<std::string> Logged()
{
    std::lock_guard<std::mutex> g(gMu);
    return Lines();
}

void ClearLogged()
{
    std::lock_guard<std::mutex> g(gMu);
    Lines().clear();
}

bool WasLogged(const std::string &text)
{
    for (const std::string &l : Logged())
        if (l == text) return true;
    return false;
}

bool WasLoggedAt(const std::string &op, const std::string &rest)
{
    for (const std::string &l : Logged()) {
        if (l.compare(0, op.size() + 1, op + "(") != 0) continue;
        size_t i = op.size() + 1, digits = i;
        while (i < l.size() && isdigit((unsigned char)l[i])) ++i;
        if (i == digits || i >= l.size() || l[i] != ')') continue;
        if (l.compare(i + 1, std::string::npos, rest) == 0) return true;
    }
    return false;
}

}  // namespace flashtest

extern "C" void syslog(int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    flashtest::Capture(fmt, ap);
    va_end(ap);
}

// The fortified form of the same call.
extern "C" void __syslog_chk(int, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    flashtest::Capture(fmt, ap);
    va_end(ap);
}
