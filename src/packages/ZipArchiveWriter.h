#pragma once

#include <ctime>
#include <deque>
#include <string>
#include <string_view>

struct zip;
struct zip_source;

namespace quorvel {

// A ZIP archive built in memory: regular-file entries, deflate at the
// default level, written in the order added.
class ZipArchiveWriter {
public:
    ZipArchiveWriter();
    ~ZipArchiveWriter();
    ZipArchiveWriter(const ZipArchiveWriter&) = delete;
    ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;

    // `modified` is stored as the local time it stands for (the DOS form).
    void AddFile(std::string_view name, std::string content, std::time_t modified, unsigned mode = 0644);
    // Writes the central directory and returns the archive's bytes.
    std::string Finish();

private:
    [[noreturn]] void Fail(const char* step);

    zip_source* buffer_ = nullptr;
    zip* archive_ = nullptr;
    std::deque<std::string> contents_;  // libzip reads them only when the archive is closed
};

}  // namespace quorvel
