// Prints a session cookie value sealed under a running appliance's session
// key, so end-to-end tests can act as a signed-in operator of any role.
#include <chrono>
#include <exception>
#include <string>

#include "core/Console.h"
#include "web/SessionProtector.h"

using namespace quorvel;

int main(int argc, char** argv) {
    if (argc != 4) {
        Console::WriteErrorLine("usage: session_cookie_tool <session key file> <user name> <role>");
        Console::Flush(std::chrono::seconds(2));
        return 2;
    }
    int code = 0;
    try {
        SessionProtector protector(SessionProtector::LoadOrCreateKey(argv[1]));
        SessionIdentity identity;
        identity.Name = argv[2];
        identity.Role = std::string(argv[3]);
        Console::WriteLine(protector.Seal(protector.Issue(identity)));
    } catch (const std::exception& e) {
        Console::WriteErrorLine(e.what());
        code = 1;
    }
    Console::Flush(std::chrono::seconds(2));
    return code;
}
