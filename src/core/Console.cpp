#include "core/Console.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/Text.h"

namespace quorvel {

namespace {

constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";
// How long the writer lets lines gather after waking; lines wait at most this much longer.
constexpr auto BatchGathering = std::chrono::milliseconds(4);
// A batch buffer grown by a burst gives its memory back once written.
constexpr size_t KeptBatchCapacity = 256u << 10;

bool IsPlainAscii(std::string_view line);

// Every I/O thread queues many short lines per login, and the lock is held
// only to copy one: spinning a moment before sleeping keeps two threads that
// meet here out of the kernel.
class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        ::pthread_mutexattr_init(&attributes);
        ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        ::pthread_mutex_init(&mutex_, &attributes);
        ::pthread_mutexattr_destroy(&attributes);
    }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    ~AdaptiveMutex() { ::pthread_mutex_destroy(&mutex_); }
    void lock() { ::pthread_mutex_lock(&mutex_); }
    void unlock() { ::pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// Lines in their order, as one run of bytes: a line costs a copy, not an allocation.
class LineBatch {
public:
    void Append(int fd, std::string_view line) {
        text_.append(line);
        text_.push_back('\n');
        if (runs_.empty() || runs_.back().Fd != fd) runs_.push_back({fd, 0});
        runs_.back().End = text_.size();
    }
    bool Empty() const { return text_.empty(); }
    size_t Bytes() const { return text_.size(); }
    void Swap(LineBatch& other) noexcept {
        text_.swap(other.text_);
        runs_.swap(other.runs_);
    }
    // Consecutive lines for the same descriptor go out in one write.
    void WriteAndClear() {
        size_t start = 0;
        for (const Run& run : runs_) {
            WriteAll(run.Fd, std::string_view(text_).substr(start, run.End - start));
            start = run.End;
        }
        text_.clear();
        runs_.clear();
        if (text_.capacity() > KeptBatchCapacity) text_.shrink_to_fit();
    }

private:
    struct Run {
        int Fd;
        size_t End;  // the run's bytes end here; it starts where the one before it ends
    };

    static void WriteAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // nowhere left to report a broken console
            }
            bytes.remove_prefix(static_cast<size_t>(written));
        }
    }

    std::string text_;
    std::vector<Run> runs_;
};

// Never destroyed: the writer thread may still be blocked on a dead reader
// while the process exits, and must not find its state gone.
class LineQueue {
public:
    static LineQueue& Instance() {
        static LineQueue* queue = new LineQueue();
        return *queue;
    }

    void Push(int fd, std::string_view line) {
        // Sanitised before the lock is taken; a plain line, as nearly all are, is not copied for it.
        std::string sanitized;
        if (!IsPlainAscii(line)) line = sanitized = Console::Sanitize(line);
        PushClean(fd, {&line, 1});
    }

    void Push(int fd, std::span<const std::string> lines) {
        std::vector<std::string> sanitized;
        std::vector<std::string_view> clean;
        clean.reserve(lines.size());
        for (const auto& line : lines) {
            clean.push_back(IsPlainAscii(line) ? std::string_view(line) : sanitized.emplace_back(Console::Sanitize(line)));
        }
        PushClean(fd, clean);
    }

    bool Flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return drained_.wait_for(lock, limit, [this] { return lines_.Empty() && !writing_; });
    }

    using CaptureSink = std::function<void(int, std::string_view)>;
    void SetCapture(CaptureSink sink) {
        std::lock_guard lock(mutex_);
        capture_ = std::move(sink);
    }

private:
    // A forked child has no writer thread and must not inherit a held lock.
    LineQueue() {
        ::pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                         [] {
                             LineQueue& queue = Instance();
                             queue.writerStarted_ = false;
                             queue.writing_ = false;
                             queue.mutex_.unlock();
                         });
    }

    void PushClean(int fd, std::span<const std::string_view> lines) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (capture_) {
                for (auto line : lines) capture_(fd, line);
                return;
            }
            StartWriterLocked();
            // A busy writer takes these lines with its next batch; only an idle one needs waking.
            wake = lines_.Empty() && !writing_;
            for (auto line : lines) AppendLocked(fd, line);
        }
        if (wake) wake_.notify_one();
    }

    void AppendLocked(int fd, std::string_view line) {
        if (lines_.Bytes() + line.size() + 1 > Console::QueueCapacityBytes) {
            ++dropped_;
            return;
        }
        if (dropped_ > 0) {
            lines_.Append(STDOUT_FILENO, "[Console] " + std::to_string(dropped_) + " lines dropped");
            dropped_ = 0;
        }
        lines_.Append(fd, line);
    }

    void StartWriterLocked() {
        if (writerStarted_) return;
        writerStarted_ = true;
        std::thread([this] { WriterLoop(); }).detach();
        // Lines still queued when main returns are written before the process goes.
        std::atexit([] { Instance().Flush(std::chrono::seconds(2)); });
    }

    void WriterLoop() {
        LineBatch batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                writing_ = false;
                if (lines_.Empty()) drained_.notify_all();
                wake_.wait(lock, [this] { return !lines_.Empty(); });
                // A login prints a burst of lines: let it gather, so that one write carries many.
                writing_ = true;
                lock.unlock();
                std::this_thread::sleep_for(BatchGathering);
                lock.lock();
                batch.Swap(lines_);
            }
            batch.WriteAndClear();
        }
    }

    AdaptiveMutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any drained_;
    LineBatch lines_;
    size_t dropped_ = 0;
    bool writing_ = false;
    bool writerStarted_ = false;
    CaptureSink capture_;
};

bool IsPlainAscii(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7F) || byte == '\n';
    });
}

// Controls drive the terminal; format characters (bidirectional overrides
// and isolates, zero-width spaces and joiners) and line separators reorder
// or hide what the operator reads. ICU counts all of them as controls. A
// line feed only ends a line.
bool IsHiddenFromTheOperator(UChar32 c) { return c != '\n' && u_iscntrl(c); }

}  // namespace

std::string Console::QuotedName(std::string_view name) {
    constexpr size_t Longest = 64;
    std::string quoted = "\"";
    for (char c : name.substr(0, Longest)) {
        // Escaped, so that a name cannot close its quotes and go on as the line's next field.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c == '\n' ? ' ' : c;
    }
    if (name.size() > Longest) quoted += "...";
    return quoted + "\"";
}

std::string Console::Sanitize(std::string_view line) {
    if (IsPlainAscii(line)) return std::string(line);
    const std::string decoded = Text::DecodeUtf8Lenient(line);
    std::string clean;
    clean.reserve(decoded.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(decoded.data());
    const auto length = static_cast<int32_t>(decoded.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (IsHiddenFromTheOperator(c)) {
            clean.append(ReplacementCharacter);
        } else {
            clean.append(decoded, static_cast<size_t>(start), static_cast<size_t>(i - start));
        }
    }
    return clean;
}

void Console::WriteLine(std::string_view line) { LineQueue::Instance().Push(STDOUT_FILENO, line); }

void Console::WriteLines(std::span<const std::string> lines) { LineQueue::Instance().Push(STDOUT_FILENO, lines); }

void Console::WriteErrorLine(std::string_view line) { LineQueue::Instance().Push(STDERR_FILENO, line); }

bool Console::Flush(std::chrono::milliseconds limit) { return LineQueue::Instance().Flush(limit); }

struct Console::Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> errorLines;
};

Console::Capture::Capture() : state_(std::make_shared<State>()) {
    LineQueue::Instance().SetCapture([state = state_](int fd, std::string_view line) {
        std::lock_guard inner(state->mutex);
        (fd == STDERR_FILENO ? state->errorLines : state->lines).emplace_back(line);
    });
}

Console::Capture::~Capture() { LineQueue::Instance().SetCapture(nullptr); }

std::vector<std::string> Console::Capture::Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> Console::Capture::ErrorLines() const {
    std::lock_guard lock(state_->mutex);
    return state_->errorLines;
}

bool Console::Capture::Contains(std::string_view line) const {
    std::lock_guard lock(state_->mutex);
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

}  // namespace quorvel
