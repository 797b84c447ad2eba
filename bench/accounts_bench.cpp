// Cost of one bcrypt hash and one verification at the store's work factor;
// it sizes the worker pool that serves logins. --smoke: one round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "accounts/PasswordHasher.h"

using namespace quorvel;

// Each round hashes a fixed password, then verifies it against the hash just made, so the
// verification timed is a matching one. A mismatch ends the run with status 1 before any figures
// are printed.
int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const int Rounds = bench::TakeSmokeFlag(argc, argv) ? 1 : 5;
    // The bests start at 1e9 ms, far above a real round, so the first round replaces them.
    double hashTotal = 0, verifyTotal = 0, hashBest = 1e9, verifyBest = 1e9;
    for (int i = 0; i < Rounds; ++i) {
        auto t0 = Clock::now();
        std::string hash = PasswordHasher::Hash("benchmark password");
        // Ends the hash interval and starts the verify one; work added between the two calls would
        // count as verification.
        auto t1 = Clock::now();
        bool ok = PasswordHasher::Verify("benchmark password", hash);
        auto t2 = Clock::now();
        if (!ok) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        double h = std::chrono::duration<double, std::milli>(t1 - t0).count();
        double v = std::chrono::duration<double, std::milli>(t2 - t1).count();
        hashTotal += h;
        verifyTotal += v;
        hashBest = std::min(hashBest, h);
        verifyBest = std::min(verifyBest, v);
    }
    // Rounds is 1 or 5, so the division is safe from zero; with one round, mean and best are
    // equal.
    std::printf("bcrypt cost %d hash:   mean %.1f ms, best %.1f ms over %d\n", PasswordHasher::WorkFactor,
                hashTotal / Rounds, hashBest, Rounds);
    std::printf("bcrypt cost %d verify: mean %.1f ms, best %.1f ms over %d\n", PasswordHasher::WorkFactor,
                verifyTotal / Rounds, verifyBest, Rounds);
    return 0;
}
