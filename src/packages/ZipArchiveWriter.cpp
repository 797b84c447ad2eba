/*
 * Builds a ZIP with libzip over a growable memory buffer. AddFile only queues entries; Finish
 * closes the archive, which is when libzip compresses and writes them, and then reads the buffer
 * back. A null archive_ marks a finished writer, on which AddFile and Finish throw
 * std::logic_error, while libzip failures become std::runtime_error.
 */
#include "packages/ZipArchiveWriter.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace quorvel {

namespace {

[[noreturn]] void Throw(const char* step, zip_error_t* error) {
    std::string message = std::string("ZIP ") + step + " failed: " + zip_error_strerror(error);
    throw std::runtime_error(message);
}

}  // namespace

ZipArchiveWriter::ZipArchiveWriter() {
    zip_error_t error;
    zip_error_init(&error);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer_ == nullptr) {
        std::string message = std::string("ZIP buffer failed: ") + zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(message);
    }
    archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
    if (archive_ == nullptr) {
        std::string message = std::string("ZIP open failed: ") + zip_error_strerror(&error);
        zip_error_fini(&error);
        // A failed open leaves the source with the caller, and the destructor does not run when
        // the constructor throws, so it is released here.
        zip_source_free(buffer_);
        throw std::runtime_error(message);
    }
    zip_error_fini(&error);
    // The archive owns one reference; this one keeps the bytes readable after it closes.
    zip_source_keep(buffer_);
}

ZipArchiveWriter::~ZipArchiveWriter() {
    // Still set when Finish was not called or its close failed; discarding drops the entries
    // unwritten, along with the archive's own reference to the buffer.
    if (archive_ != nullptr) zip_discard(archive_);
    if (buffer_ != nullptr) zip_source_free(buffer_);
}

void ZipArchiveWriter::Fail(const char* step) { Throw(step, zip_get_error(archive_)); }

void ZipArchiveWriter::AddFile(std::string_view name, std::string content, std::time_t modified, unsigned mode) {
    if (archive_ == nullptr) throw std::logic_error("ZipArchiveWriter: archive already finished");
    // Growing the deque at its end does not move earlier strings, so the pointers libzip holds
    // stay valid. The last argument below, 0, tells libzip not to free the data.
    const std::string& data = contents_.emplace_back(std::move(content));
    zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (source == nullptr) Fail("entry source");
    const std::string entryName(name);
    zip_int64_t index = zip_file_add(archive_, entryName.c_str(), source, ZIP_FL_ENC_UTF_8);
    // libzip takes over the source only when the add succeeds.
    if (index < 0) {
        zip_source_free(source);
        Fail("add entry");
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 0) != 0) Fail("set compression");
    // Unix attributes keep the file type and mode in the upper 16 bits: a regular file with 0644
    // is 0x81A4, stored as 0x81A40000.
    if (zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | mode) << 16) != 0)
        Fail("set attributes");
    if (zip_file_set_mtime(archive_, entry, modified, 0) != 0) Fail("set time");
}

std::string ZipArchiveWriter::Finish() {
    if (archive_ == nullptr) throw std::logic_error("ZipArchiveWriter: archive already finished");
    if (zip_close(archive_) != 0) Fail("close");
    // A successful close has freed the archive, so the destructor must not discard it. After a
    // failed close the pointer stays set and the destructor cleans up.
    archive_ = nullptr;

    zip_stat_t stat;
    if (zip_source_stat(buffer_, &stat) != 0) Throw("stat", zip_source_error(buffer_));
    if (zip_source_open(buffer_) != 0) Throw("read", zip_source_error(buffer_));
    std::string bytes(static_cast<size_t>(stat.size), '\0');
    zip_int64_t read = zip_source_read(buffer_, bytes.data(), bytes.size());
    zip_source_close(buffer_);
    // A short read is an error too, since the result would be a truncated archive.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) Throw("read", zip_source_error(buffer_));
    return bytes;
}

}  // namespace quorvel
