/*
 * Checks password hashing from two sides. The first tests use the hasher alone: salting, the
 * 72-byte limit, NUL characters, and the difference between a wrong password (false) and a stored
 * value that is no bcrypt hash (an exception). The fixture tests then exchange hashes with a
 * Python bcrypt run as a child process, so a mistake made alike in Hash and Verify would still
 * show. Passwords and hashes cross that process border as hexadecimal, and the fixture tests are
 * skipped where the Python module cannot be imported.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/PasswordHasher.h"
#include "core/Text.h"

namespace quorvel {
namespace {

using quorvel::testing::IsBcrypt2a12;

TEST(PasswordHasherTest, TwoHashesOfOnePasswordDifferAndBothVerify) {
    std::string first = PasswordHasher::Hash("correct horse");
    std::string second = PasswordHasher::Hash("correct horse");
    EXPECT_NE(first, second) << "each hash needs a fresh salt";
    // The wrong passwords stay close to the right one: the last letter in another case, the last
    // letter missing, and nothing at all.
    for (const auto& hash : {first, second}) {
        EXPECT_TRUE(IsBcrypt2a12(hash)) << hash;
        EXPECT_TRUE(PasswordHasher::Verify("correct horse", hash));
        EXPECT_FALSE(PasswordHasher::Verify("correct horsE", hash));
        EXPECT_FALSE(PasswordHasher::Verify("correct hors", hash));
        EXPECT_FALSE(PasswordHasher::Verify("", hash));
    }
}

TEST(PasswordHasherTest, PasswordsBeyondBcryptsLimitStillHashAndVerify) {
    // bcrypt keys on the first 72 bytes; libxcrypt alone refuses inputs of 512 and more.
    std::string longPassword(600, 'p');
    // The 600 bytes count only as their first 72, so 72 times 'p' verifies against this hash. With
    // 71 the key differs, because bcrypt also takes in the terminating NUL, which then stands
    // where the 72nd 'p' was.
    std::string hash = PasswordHasher::Hash(longPassword);
    EXPECT_TRUE(PasswordHasher::Verify(longPassword, hash));
    EXPECT_TRUE(PasswordHasher::Verify(std::string(72, 'p'), hash));
    EXPECT_FALSE(PasswordHasher::Verify(std::string(71, 'p'), hash));
}

TEST(PasswordHasherTest, APasswordWithANulCharacterIsNeverHashedNorMatched) {
    using namespace std::string_view_literals;
    // The sv suffix keeps all seven characters. A plain literal converted from a char pointer
    // would end at the NUL and pass "abc", which is a valid password.
    EXPECT_THROW(PasswordHasher::Hash("abc\0def"sv), std::invalid_argument);
    std::string hash = PasswordHasher::Hash("abc");
    EXPECT_FALSE(PasswordHasher::Verify("abc\0def"sv, hash)) << "bcrypt would have stopped reading at the NUL";
}

TEST(PasswordHasherTest, AStoredHashThatIsNotBcryptIsAnErrorNotARefusal) {
    // Cost 4 is the lowest bcrypt allows and keeps the test quick.
    std::string good = PasswordHasher::Hash("pw", 4);
    ASSERT_TRUE(PasswordHasher::Verify("pw", good));
    // Drops the seven characters of "$2a$04$" and leaves 53: 22 of salt and 31 of digest. The
    // cases below put other headers before this same body.
    std::string body = good.substr(7);
    // Each entry breaks the 60-character form in some way. "$2$04$" is one character shorter than
    // the usual header, so an extra "a" brings it back to 6 + 53 + 1 = 60 and the length cannot be
    // what gives it away. Costs 03 and 32 lie just outside bcrypt's range of 4 to 31, and '+' is
    // not in its alphabet.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"empty", ""},
        {"plain text", "pw"},
        {"one character short", good.substr(0, 59)},
        {"one character long", good + "a"},
        {"unknown version", "$2x$04$" + body},
        {"old version without minor", "$2$04$" + body + "a"},
        {"SHA-512 crypt", "$6$saltsalt$" + std::string(86, 'a')},
        {"cost too low", "$2a$03$" + body},
        {"cost too high", "$2a$32$" + body},
        {"cost not digits", "$2a$1a$" + body},
        {"character outside the alphabet", good.substr(0, 30) + "+" + good.substr(31)},
        {"locked marker", "*0"},
    };
    // Verify has to throw here. Returning false would make a damaged stored hash look like a
    // mistyped password.
    for (const auto& [name, hash] : malformed) {
        EXPECT_FALSE(PasswordHasher::IsWellFormed(hash)) << name;
        EXPECT_THROW(PasswordHasher::Verify("pw", hash), MalformedPasswordHash) << name;
    }
    // Cutting four characters removes "$2a$" and keeps the cost, salt and digest. For a short
    // ASCII password these versions compute the same digest, so only the label changes.
    for (const char* version : {"$2b$", "$2y$"}) {
        std::string other = version + good.substr(4);
        EXPECT_TRUE(PasswordHasher::IsWellFormed(other)) << other;
        EXPECT_TRUE(PasswordHasher::Verify("pw", other)) << other;
    }
}

// An independent bcrypt (Debian's python3-bcrypt) must agree with ours both ways.
class BcryptCrossCheckTest : public ::testing::Test {
protected:
    // Comes from the build as a macro and goes into shell commands unquoted, so it has to be
    // usable there as it stands.
    static constexpr const char* Python = QUORVEL_BCRYPT_PYTHON;

    // Importing the module is the whole probe. A skip raised in SetUp also keeps the test body
    // from running.
    void SetUp() override {
        std::string probe = std::string(Python) + " -c 'import bcrypt' >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) GTEST_SKIP() << Python << " has no bcrypt module";
    }

    // Runs a short script; arguments are hexadecimal, so nothing needs quoting.
    static std::string RunPython(const std::string& script, const std::vector<std::string>& hexArguments) {
        // The script sits between single quotes, which lets its line breaks and double quotes
        // through, but it must not contain a single quote itself.
        std::string command = std::string(Python) + " -c '" + script + "'";
        for (const auto& a : hexArguments) command += " " + a;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) throw std::runtime_error("popen failed");
        std::string out;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // pclose returns a wait status, not an exit code, so WIFEXITED is asked before WEXITSTATUS
        // is read. A failed script is recorded as a test failure and whatever it printed is still
        // returned.
        int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // An empty string becomes a quoted empty argument. Without the quotes the shell would drop it
    // and the later sys.argv positions would move down by one.
    static std::string Hex(const std::string& bytes) { return bytes.empty() ? "''" : Text::HexUpper(bytes); }

    // The lengths 71, 72 and 100 lie below, at and beyond the number of bytes bcrypt reads.
    static std::vector<std::string> Passwords() {
        return {"",
                "hunter2",
                "correct horse battery staple",
                "p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93 \xF0\x9F\x94\x91",  // non-ASCII UTF-8
                "\xFF\xFE\x80\x81 high bytes",
                std::string(71, 'x'),
                std::string(72, 'y'),
                std::string(100, 'z')};
    }

    // Runs all passwords at cost 4 and just one at WorkFactor, since each step in cost doubles the
    // work.
    static std::vector<std::pair<std::string, int>> CostCases() {
        std::vector<std::pair<std::string, int>> cases;
        for (const auto& password : Passwords()) cases.emplace_back(password, 4);
        cases.emplace_back("correct horse battery staple", PasswordHasher::WorkFactor);
        return cases;
    }
};

TEST_F(BcryptCrossCheckTest, OurHashesVerifyThere) {
    const std::string script =
        "import bcrypt,sys\n"
        "pw=bytes.fromhex(sys.argv[1]); h=bytes.fromhex(sys.argv[2]); bad=bytes.fromhex(sys.argv[3])\n"
        "print(bcrypt.checkpw(pw,h), bcrypt.checkpw(bad,h))";
    // Every password at a low cost, one at the production cost.
    for (const auto& [password, cost] : CostCases()) {
        std::string hash = PasswordHasher::Hash(password, cost);
        // Only 12 is told apart from the low cost, so a WorkFactor other than 12 has to be
        // followed here and in the rounds text of the next test.
        ASSERT_EQ(hash.substr(0, 7), cost == 12 ? "$2a$12$" : "$2a$04$");
        std::string wrong = "!" + password;  // past 72 bytes a suffix is not read
        EXPECT_EQ(RunPython(script, {Hex(password), Hex(hash), Hex(wrong)}), "True False")
            << "password of " << password.size() << " bytes, hash " << hash;
    }
}

TEST_F(BcryptCrossCheckTest, ItsHashesVerifyHere) {
    const std::string script =
        "import bcrypt,sys\n"
        "pw=bytes.fromhex(sys.argv[1]); prefix=bytes.fromhex(sys.argv[2]); rounds=int(sys.argv[3])\n"
        "print(bcrypt.hashpw(pw,bcrypt.gensalt(rounds=rounds,prefix=prefix)).decode())";
    for (const auto& [password, cost] : CostCases()) {
        for (const std::string prefix : {"2a", "2b"}) {
            // The hash writes its cost with two digits, "04", while the script is given "4" and
            // parses it as a number.
            std::string rounds = cost == 12 ? "12" : "04";
            std::string hash = RunPython(script, {Hex(password), Hex(prefix), std::to_string(cost)});
            ASSERT_EQ(hash.substr(0, 7), "$" + prefix + "$" + rounds + "$") << hash;
            EXPECT_TRUE(PasswordHasher::Verify(password, hash)) << password.size() << " bytes, " << hash;
            EXPECT_FALSE(PasswordHasher::Verify("!" + password, hash)) << hash;
        }
    }
}

}  // namespace
}  // namespace quorvel
