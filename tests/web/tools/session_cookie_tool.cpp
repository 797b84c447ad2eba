// Prints a session cookie value for an account of a running appliance,
// sealed under its session key, so end-to-end tests can act as a signed-in
// operator of any role. The account lives in auth.db beside the key file, or,
// given etcd endpoints and a prefix, with the key in the cluster's etcd; one
// that does not exist yet is created with the role and a random password.
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/AuthStore.h"
#include "accounts/EtcdAccountStore.h"
#include "accounts/EtcdSecretSlot.h"
#include "cluster/EtcdClient.h"
#include "core/Console.h"
#include "core/Random.h"
#include "web/AccountStores.h"
#include "web/SessionProtector.h"

using namespace quorvel;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        Console::WriteErrorLine(
            "usage: session_cookie_tool <session key file> <user name> <role> [<etcd endpoints> <etcd prefix>]");
        Console::Flush(std::chrono::seconds(2));
        return 2;
    }
    int code = 0;
    try {
        const std::filesystem::path keyFile = argv[1];
        std::unique_ptr<EtcdClient> etcd;
        std::unique_ptr<AccountStore> accounts;
        std::string key;
        if (argc == 6) {
            EtcdSettings settings;
            std::string_view rest = argv[4];
            while (!rest.empty()) {
                const auto end = rest.find(',');
                settings.Endpoints.emplace_back(rest.substr(0, end));
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
            etcd = std::make_unique<EtcdClient>(settings);
            accounts = std::make_unique<EtcdAccountStore>(*etcd, argv[5], 4);
            key = SessionProtector::LoadOrCreateKey(EtcdSecretSlot(*etcd, AccountStores::SessionKeyKey(argv[5])));
        } else {
            accounts = std::make_unique<AuthStore>((keyFile.parent_path() / "auth.db").string(),
                                                   SqliteConnection::DefaultLockWait, 4);
            accounts->Initialize();
            key = SessionProtector::LoadOrCreateKey(keyFile.string());
        }
        auto account = accounts->GetUser(argv[2]);
        if (!account) {
            accounts->CreateUser(argv[2], Random::HexUpper(16), argv[3]);
            account = accounts->GetUser(argv[2]);
        }
        SessionProtector protector(key);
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
