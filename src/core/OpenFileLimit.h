#pragma once

#include <cstddef>

namespace quorvel {

// The process's limit on open descriptors, which every connection of every
// listener draws from.
class OpenFileLimit {
public:
    struct Change {
        std::size_t Before;
        std::size_t After;
    };

    // Raises the soft limit to the hard limit, as far as the system lets it.
    static Change RaiseToHard();
    // The soft limit in force; a large number when there is none.
    static std::size_t Current();
    // `Current() / divisor`, but never below a floor that lets a listener work.
    static std::size_t Share(std::size_t divisor);
};

}  // namespace quorvel
