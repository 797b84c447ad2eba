/*
 * Tests the setup token, a short text kept alone in a file: how it is created, decoded, compared
 * and deleted. The fixture gives every test a fresh directory with no token file, and tests that
 * need certain contents write raw bytes there first. The manager is built before those bytes are
 * written and still has to answer with them, so the file's current state decides, not what was
 * there at construction. Stored text is trimmed, while a presented token is compared with its
 * spaces intact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsTestSupport.h"
#include "accounts/SetupTokenManager.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using quorvel::testing::TempDirectory;

class SetupTokenManagerTest : public ::testing::Test {
protected:
    SetupTokenManagerTest() : path_(dir_.File("setup.token")), tokens_(path_) {}
    // The stream closes on return, so the bytes are on file before the manager is asked.
    // Truncating matters where one test writes several contents in turn.
    void WriteFile(const std::string& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A missing file reads as an empty string too, so a test that needs to tell the two apart asks
    // fs::exists.
    std::string ReadFile() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The order of these three counts: members are built as declared, path_ needs dir_, and
    // tokens_ needs path_. Destruction runs backwards, so the directory goes last.
    TempDirectory dir_;
    std::string path_;
    SetupTokenManager tokens_;
};

TEST_F(SetupTokenManagerTest, ANewTokenIsThreeHexGroupsStoredAloneInAnOwnerOnlyFile) {
    EXPECT_EQ(SetupTokenManager().Path(), "setup.token");
    ASSERT_FALSE(fs::exists(path_));
    std::string token = tokens_.GetOrCreateToken();
    EXPECT_TRUE(quorvel::testing::IsGeneratedTokenForm(token)) << token;
    EXPECT_EQ(ReadFile(), token) << "no byte-order mark, no line end";
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode has to be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(tokens_.GetOrCreateToken(), token);
    EXPECT_EQ(SetupTokenManager(path_).GetOrCreateToken(), token) << "a restart keeps the token";

    // A second directory has no file to reuse, which forces a newly generated token.
    TempDirectory other;
    EXPECT_NE(SetupTokenManager(other.File("setup.token")).GetOrCreateToken(), token);
}

TEST_F(SetupTokenManagerTest, TheFileIsReadAsTextWithItsByteOrderMarkAndTrimmed) {
    // The s suffix keeps the NUL bytes of the wide encodings. The UTF-32 LE mark starts with the
    // same two bytes as the UTF-16 LE one, so it must be recognised first. In the UTF-16 LE case
    // the units D83D DE11 are a surrogate pair for U+1F611, expected as the four bytes F0 9F 98
    // 91. A byte that is invalid in UTF-8 turns into U+FFFD, or EF BF BD.
    const struct {
        const char* Name;
        std::string Bytes;
        std::string Token;
    } cases[] = {
        {"generated form with line end", "ABCD-1234-EF56\r\n", "ABCD-1234-EF56"},
        {"hand-written text", "  my own token \t\n", "my own token"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" "ABCD-1234-EF56\n", "ABCD-1234-EF56"},
        {"UTF-16 LE byte-order mark", "\xFF\xFE" "A\0b\0\xE9\0-\0\x3D\xD8\x11\xDE \0"s, "Ab\xC3\xA9-\xF0\x9F\x98\x91"},
        {"UTF-16 BE byte-order mark", "\xFE\xFF" "\0T\0o\0k\0\n"s, "Tok"},
        {"UTF-32 LE byte-order mark", "\xFF\xFE\0\0" "X\0\0\0Y\0\0\0"s, "XY"},
        {"Unicode white space around", "\xC2\xA0\xE3\x80\x80TOKEN\xE2\x80\xA8", "TOKEN"},
        {"inner white space kept", "AB CD\n", "AB CD"},
        {"only white space", " \t\r\n ", ""},
        {"empty file", "", ""},
        {"invalid UTF-8", "AB\xFF", "AB\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        WriteFile(c.Bytes);
        EXPECT_EQ(tokens_.GetOrCreateToken(), c.Token) << c.Name;
        EXPECT_EQ(ReadFile(), c.Bytes) << c.Name << ": an existing file is never rewritten";
    }
}

TEST_F(SetupTokenManagerTest, ValidateIgnoresCaseButNotSurroundingSpaceOfThePresentedToken) {
    WriteFile("ABCD-12ef-3456\n");
    const struct {
        const char* Name;
        std::optional<std::string> Presented;
        bool Valid;
    } cases[] = {
        {"as stored", "ABCD-12ef-3456", true},
        {"lower case", "abcd-12ef-3456", true},
        {"upper case", "ABCD-12EF-3456", true},
        {"leading space", " ABCD-12ef-3456", false},
        {"trailing space", "ABCD-12ef-3456 ", false},
        {"trailing line end", "ABCD-12ef-3456\n", false},
        {"one character short", "ABCD-12ef-345", false},
        {"one character different", "ABCD-12ef-3457", false},
        {"empty", "", false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Stays without a value for the "missing" case, so that an absent token and an empty one
        // are tested separately. The view points into c, which outlives the call.
        std::optional<std::string_view> presented;
        if (c.Presented) presented = *c.Presented;
        EXPECT_EQ(tokens_.ValidateToken(presented), c.Valid) << c.Name;
    }
}

TEST_F(SetupTokenManagerTest, AHandWrittenTokenIsAcceptedAfterTrimming) {
    // Literals are split after \x9F because a following "e" would be read as another hex digit.
    // The upper-case form below shows that ignoring case reaches beyond ASCII, since C3 A9 has to
    // match C3 89; the sharp s is the same on both sides.
    WriteFile("\xEF\xBB\xBF  Stra\xC3\x9F" "e-\xC3\xA9t\xC3\xA9 \r\n");
    EXPECT_EQ(tokens_.GetOrCreateToken(), "Stra\xC3\x9F" "e-\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(tokens_.ValidateToken("STRA\xC3\x9F" "E-\xC3\x89T\xC3\x89"));
    EXPECT_FALSE(tokens_.ValidateToken("  Stra\xC3\x9F" "e-\xC3\xA9t\xC3\xA9"));
}

TEST_F(SetupTokenManagerTest, AnEmptyStoredTokenAuthorisesNothing) {
    // A file that exists counts as the token even when nothing is left after trimming, so no new
    // token is generated in its place.
    for (const char* content : {"", "  \n"}) {
        WriteFile(content);
        EXPECT_EQ(tokens_.GetOrCreateToken(), "");
        EXPECT_FALSE(tokens_.ValidateToken("")) << "an empty request token must not open setup";
        EXPECT_FALSE(tokens_.ValidateToken(std::nullopt));
    }
}

TEST_F(SetupTokenManagerTest, InvalidateDeletesTheTokenAndIsSilentWithoutAFile) {
    EXPECT_FALSE(tokens_.ValidateToken("ABCD-1234-EF56")) << "no file, no token";
    std::string token = tokens_.GetOrCreateToken();
    ASSERT_TRUE(tokens_.ValidateToken(token));
    tokens_.InvalidateToken();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(tokens_.ValidateToken(token));
    EXPECT_NO_THROW(tokens_.InvalidateToken());
    EXPECT_NE(tokens_.GetOrCreateToken(), "") << "a later call starts a new token";
}

TEST_F(SetupTokenManagerTest, FileErrorsReachTheCaller) {
    fs::create_directories(path_);  // a directory where the file should be
    EXPECT_THROW(tokens_.GetOrCreateToken(), std::system_error);
    EXPECT_THROW(tokens_.ValidateToken("x"), std::system_error);
    // std::filesystem::remove deletes an empty directory without complaint, so a child is added to
    // make the deletion fail.
    fs::create_directories(fs::path(path_) / "inside");
    EXPECT_THROW(tokens_.InvalidateToken(), std::system_error);
    SetupTokenManager unwritable(dir_.File("no-such-dir/setup.token"));
    EXPECT_THROW(unwritable.GetOrCreateToken(), std::system_error);
}

}  // namespace
}  // namespace quorvel
