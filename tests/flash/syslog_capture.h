// The flash tests run the library in this process: its system-log lines are
// caught here instead of reaching the host's syslog.
#pragma once
#include <string>
#include <vector>

namespace flashtest {

// Every message logged since the last Clear(), formatted, in order.
std::vector<std::string> Logged();
void ClearLogged();
// True when some logged message equals text exactly.
bool WasLogged(const std::string &text);
// True when some message reads "<op>(<line>)<rest>" with any line number.
bool WasLoggedAt(const std::string &op, const std::string &rest);

}  // namespace flashtest
