// Prints a session cookie value for an account of a running appliance,
// sealed under its session key, so end-to-end tests can act as a signed-in
// operator of any role. The account lives in auth.db beside the key file; one
// that does not exist yet is created with the role and a random password.
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

#include "accounts/AuthStore.h"
#include "core/Console.h"
#include "core/Random.h"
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
        const std::filesystem::path keyFile = argv[1];
        AuthStore accounts((keyFile.parent_path() / "auth.db").string(), SqliteConnection::DefaultLockWait, 4);
        accounts.Initialize();
        auto account = accounts.GetUser(argv[2]);
        if (!account) {
            accounts.CreateUser(argv[2], Random::HexUpper(16), argv[3]);
            account = accounts.GetUser(argv[2]);
        }
        SessionProtector protector(SessionProtector::LoadOrCreateKey(keyFile.string()));
        SessionIdentity identity;
        identity.Name = account->Username;
        identity.Role = account->Role;
        Console::WriteLine(protector.Seal(protector.Issue(identity, account->SecurityStamp)));
    } catch (const std::exception& e) {
        Console::WriteErrorLine(e.what());
        code = 1;
    }
    Console::Flush(std::chrono::seconds(2));
    return code;
}
