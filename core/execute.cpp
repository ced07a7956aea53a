// Running command lines through the shell and judging their exit status.
#include <cstdio>
#include <cstring>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "core/command.h"
#include "core/command_line.h"

int UPDTShellStatus(const char *command) { return OLIBCProcWaitStatus(OLIBCProcShell(command)); }

int UPDTExecute(const char *command)
{
    if (!command) return -1;
    // A command ended by a signal (killed for lack of memory, say) did not
    // finish its work: a copy or an archive it wrote may be cut short.
    const int ret = UPDTShellStatus(command);
    if (ret == 0) return 0;
    OLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, ret);
    return -1;
}

int UPDTShellWord(char *buffer, size_t size, const char *text)
{
    if (!buffer || size == 0 || !text) return -1;
    // Words made only of these characters mean the same to the shell quoted
    // or not; they stay as they are so command lines read as usual.
    static const char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:,@%=";
    size_t length = 0;
    if (text[0] && std::strspn(text, kPlain) == std::strlen(text)) {
        length = std::strlen(text);
        if (length >= size) return -1;
        std::memcpy(buffer, text, length + 1);
        return static_cast<int>(length);
    }
    // Otherwise single quotes, with each ' written as '\''.
    auto put = [&](char c) {
        if (length + 1 >= size) return false;
        buffer[length++] = c;
        return true;
    };
    bool ok = put('\'');
    for (const char *p = text; ok && *p; ++p) {
        if (*p == '\'') ok = put('\'') && put('\\') && put('\'') && put('\'');
        else ok = put(*p);
    }
    ok = ok && put('\'');
    if (!ok) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int UPDTUmount(const char *directory)
{
    UPDTCommandLine<1024> command("/bin/umount -f ");
    if (!directory || !command.word(directory).fits()) {
        OLOG(LOG_ERR, "%s:%d command line too long, dir=%s", directory ? directory : "(null)");
        return -1;
    }
    return UPDTShellStatus(command.c_str());
}
