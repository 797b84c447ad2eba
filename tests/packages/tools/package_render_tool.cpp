// Builds one shard's federation package the way the appliance does, from the
// key store and templates of the working directory, and writes the ZIP to a
// file: the end-to-end tests compile and run the bridge scripts from it.
#include <chrono>
#include <exception>
#include <fstream>
#include <string>

#include "core/BlockingPool.h"
#include "core/Console.h"
#include "core/DeploymentSettings.h"
#include "core/Environment.h"
#include "core/ProxyConfig.h"
#include "federation/FileKeyStore.h"
#include "packages/PackageGenerationService.h"
#include "packages/TemplateRenderer.h"

using namespace quorvel;

int main(int argc, char** argv) {
    if (argc != 3) {
        Console::WriteErrorLine("usage: package_render_tool <shard id> <output.zip>");
        Console::Flush(std::chrono::seconds(2));
        return 2;
    }
    try {
        ProxyConfig config;
        DeploymentSettings::Read(Environment::Process()).ApplyTo(config);
        TemplateRenderer renderer;
        BlockingPool pool(1);
        FileKeyStore keys(config.FederationKeysFile);
        PackageGenerationService service(config, keys, renderer, pool);
        const std::string archive = service.GeneratePackage(argv[1]);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        return 0;
    } catch (const std::exception& e) {
        Console::WriteErrorLine(e.what());
        Console::Flush(std::chrono::seconds(2));
        return 1;
    }
}
