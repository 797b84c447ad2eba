#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/DeploymentSettings.h"

namespace quorvel {

// Where the appliance reads its content (Web/, Features/, read-only) and
// where it writes its data files (key store, lock, auth.db, session key,
// setup token).
class DeploymentPaths {
public:
    // The content root or the data directory cannot be used; one line.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The content root: the setting; else, for a binary installed under a
    // prefix, <prefix>/share/quorvel-appliance (found from `executable`);
    // else the working directory. The data directory: the setting, else the
    // working directory.
    static DeploymentPaths Resolve(const DeploymentSettings& settings, const std::filesystem::path& executable);

    // Absolute.
    const std::filesystem::path& ContentRoot() const { return contentRoot_; }
    // Empty for the working directory, so that data file names stay as given.
    const std::filesystem::path& DataDirectory() const { return dataDirectory_; }

    // A data file in the data directory; an absolute name stays as it is.
    std::string DataFile(const std::string& name) const { return (dataDirectory_ / name).string(); }

    // Throws Error when the content root has no Web/Pages.
    void CheckContent() const;
    // Throws Error when the data directory is not an existing directory.
    void CheckDataDirectory() const;

private:
    DeploymentPaths(std::filesystem::path contentRoot, std::filesystem::path dataDirectory)
        : contentRoot_(std::move(contentRoot)), dataDirectory_(std::move(dataDirectory)) {}

    std::filesystem::path contentRoot_;
    std::filesystem::path dataDirectory_;
};

}  // namespace quorvel
