#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The public pages: files below one root directory, found from a request
// path. Refused (no file): names beginning with ".", "..", encoded
// separators, anything that resolves outside the root (also through a
// symbolic link), directories, and extensions without a known content type.
class StaticFiles {
public:
    struct File {
        std::string ContentType;
        std::string Content;
    };

    // `root` must exist; it is made absolute and resolved once.
    explicit StaticFiles(const std::filesystem::path& root);

    const std::filesystem::path& Root() const { return root_; }

    // The file for the raw (still percent-encoded) request path; none when refused or missing.
    std::optional<File> Find(std::string_view rawPath) const;
    // The path below the root for a raw request path, before it is resolved; none when refused.
    std::optional<std::filesystem::path> MapPath(std::string_view rawPath) const;

    // Content type for a file name's extension, letter case ignored; none when unknown.
    static std::optional<std::string_view> ContentTypeOf(std::string_view fileName);

private:
    std::filesystem::path root_;
};

}  // namespace quorvel
