/*
 * Picks the content root from the settings, the place of the binary or the working directory,
 * takes the data directory from the settings, and checks both in separate steps. Resolve does not
 * ask whether a configured directory exists. A bad one comes to light when CheckContent or
 * CheckDataDirectory throws Error, so both belong before the first use of the paths.
 */
#include "core/DeploymentPaths.h"

#include <system_error>

#include "core/InstallLayout.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

fs::path InstalledContentRoot(const fs::path& executable) {
    if (executable.empty()) return {};
    const fs::path candidate = (executable.parent_path() / InstalledContentFromBinary).lexically_normal();
    // With an error code a failing lookup counts as no directory, and Resolve moves on to the
    // working directory.
    std::error_code error;
    return fs::is_directory(candidate, error) ? candidate : fs::path();
}

}  // namespace

DeploymentPaths DeploymentPaths::Resolve(const DeploymentSettings& settings, const fs::path& executable) {
    fs::path content;
    if (settings.ContentRoot) {
        content = *settings.ContentRoot;
    } else if (fs::path installed = InstalledContentRoot(executable); !installed.empty()) {
        content = installed;
    } else {
        content = fs::current_path();
    }
    // Made absolute here, so a later change of working directory cannot move the content.
    return DeploymentPaths(fs::absolute(content).lexically_normal(), settings.DataDirectory.value_or(""));
}

void DeploymentPaths::CheckContent() const {
    const fs::path pages = contentRoot_ / "Web" / "Pages";
    std::error_code error;
    if (fs::is_directory(pages, error)) return;
    throw Error("Could not find a part of the path '" + pages.string() + "'. The content root " +
                contentRoot_.string() + " must hold Web/ and Features/ (" + std::string(SettingName::ContentRoot) +
                ").");
}

void DeploymentPaths::CheckDataDirectory() const {
    if (dataDirectory_.empty()) return;
    std::error_code error;
    if (fs::is_directory(dataDirectory_, error)) return;
    throw Error("The data directory " + dataDirectory_.string() + " is not an existing directory (" +
                std::string(SettingName::DataDirectory) + ").");
}

}  // namespace quorvel
