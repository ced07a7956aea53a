// Runs a piece of the program in a child process with private, empty /tmp
// and /var/log, so code that writes the appliance's fixed paths can be
// tested without touching this machine's files.
#pragma once
#include <functional>
#include <optional>
#include <string>

// Empty when private mount namespaces can be made here; else why not.
std::string PrivateRootUnsupported();

// Runs fn in the child; what fn returns comes back as the result. Empty
// when the child could not be set up or died.
std::optional<std::string> InPrivateRoot(const std::function<std::string()> &fn);

std::string ReadWholeFile(const std::string &path);
