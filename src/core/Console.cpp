#include "core/Console.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/Text.h"

namespace quorvel {

namespace {

constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";
// How long the writer lets lines gather after waking; lines wait at most this much longer.
constexpr auto BatchGathering = std::chrono::milliseconds(1);

struct QueuedLine {
    int Fd;
    std::string Text;  // with its line end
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
        std::string text = Console::Sanitize(line);
        text.push_back('\n');
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (capture_) {
                text.pop_back();
                capture_(fd, text);
                return;
            }
            StartWriterLocked();
            if (queuedBytes_ + text.size() > Console::QueueCapacityBytes) {
                ++dropped_;
                return;
            }
            // A busy writer takes this line with its next batch; only an idle one needs waking.
            wake = lines_.empty() && !writing_;
            if (dropped_ > 0) {
                lines_.push_back({STDOUT_FILENO, "[Console] " + std::to_string(dropped_) + " lines dropped\n"});
                dropped_ = 0;
            }
            queuedBytes_ += text.size();
            lines_.push_back({fd, std::move(text)});
        }
        if (wake) wake_.notify_one();
    }

    bool Flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return drained_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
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

    void StartWriterLocked() {
        if (writerStarted_) return;
        writerStarted_ = true;
        std::thread([this] { WriterLoop(); }).detach();
        // Lines still queued when main returns are written before the process goes.
        std::atexit([] { Instance().Flush(std::chrono::seconds(2)); });
    }

    void WriterLoop() {
        std::deque<QueuedLine> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                writing_ = false;
                if (lines_.empty()) drained_.notify_all();
                wake_.wait(lock, [this] { return !lines_.empty(); });
                // A login prints a burst of lines: let it gather, so that one writev carries many.
                writing_ = true;
                lock.unlock();
                std::this_thread::sleep_for(BatchGathering);
                lock.lock();
                batch.swap(lines_);
                for (const auto& line : batch) queuedBytes_ -= line.Text.size();
                writing_ = true;
            }
            WriteBatch(batch);
            batch.clear();
        }
    }

    // Consecutive lines for the same descriptor go out in one writev.
    static void WriteBatch(const std::deque<QueuedLine>& batch) {
        constexpr size_t MaxVectors = 256;
        std::vector<iovec> vectors;
        vectors.reserve(MaxVectors);
        for (size_t i = 0; i < batch.size();) {
            int fd = batch[i].Fd;
            vectors.clear();
            while (i < batch.size() && batch[i].Fd == fd && vectors.size() < MaxVectors) {
                vectors.push_back({const_cast<char*>(batch[i].Text.data()), batch[i].Text.size()});
                ++i;
            }
            WriteAll(fd, vectors);
        }
    }

    static void WriteAll(int fd, std::vector<iovec>& vectors) {
        iovec* next = vectors.data();
        int left = static_cast<int>(vectors.size());
        while (left > 0) {
            ssize_t written = ::writev(fd, next, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // nowhere left to report a broken console
            }
            auto done = static_cast<size_t>(written);
            while (left > 0 && done >= next->iov_len) {
                done -= next->iov_len;
                ++next;
                --left;
            }
            if (left > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + done;
                next->iov_len -= done;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<QueuedLine> lines_;
    size_t queuedBytes_ = 0;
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

}  // namespace

std::string Console::Sanitize(std::string_view line) {
    if (IsPlainAscii(line)) return std::string(line);
    std::string decoded = Text::DecodeUtf8Lenient(line);
    std::string clean;
    clean.reserve(decoded.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        auto byte = static_cast<unsigned char>(decoded[i]);
        bool c0OrDel = (byte < 0x20 && byte != '\n') || byte == 0x7F;
        // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
        bool c1 = byte == 0xC2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) <= 0x9F;
        if (c0OrDel) {
            clean.append(ReplacementCharacter);
        } else if (c1) {
            clean.append(ReplacementCharacter);
            ++i;
        } else {
            clean.push_back(decoded[i]);
        }
    }
    return clean;
}

void Console::WriteLine(std::string_view line) { LineQueue::Instance().Push(STDOUT_FILENO, line); }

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
