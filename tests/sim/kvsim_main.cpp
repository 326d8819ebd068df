// kvsim: simulated converters and controllers on UDP port 5001.
//
//   kvsim [--scenario FILE | --scenario-json TEXT] [--bind ADDR] [--port N]
//         [--record FILE] [--foreign-bind ADDR] [--foreign-port N]
//
// The flags override the scenario's keys of the same name (see SimCore.h).
// Prints "KVSIM READY ..." once its sockets are bound, then serves until
// SIGTERM/SIGINT.
#include "SimCore.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {
std::atomic<bool> gStop{false};
void OnSignal(int) { gStop = true; }
} // namespace

int main(int argc, char** argv) {
    nlohmann::json scenario = nlohmann::json::object();
    nlohmann::json overrides = nlohmann::json::object();
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
                return argv[++i];
            };
            if (a == "--scenario") {
                std::ifstream f(next());
                if (!f) throw std::runtime_error("cannot read scenario file");
                scenario = nlohmann::json::parse(f);
            } else if (a == "--scenario-json") {
                scenario = nlohmann::json::parse(next());
            } else if (a == "--bind") {
                overrides["bind"] = next();
            } else if (a == "--port") {
                overrides["port"] = std::stoi(next());
            } else if (a == "--record") {
                overrides["record"] = next();
            } else if (a == "--foreign-bind") {
                overrides["foreign_bind"] = next();
            } else if (a == "--foreign-port") {
                overrides["foreign_port"] = std::stoi(next());
            } else {
                throw std::runtime_error("unknown argument " + a);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "kvsim: " << e.what() << "\n";
        return 2;
    }
    if (!scenario.is_object()) scenario = nlohmann::json::object();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) scenario[it.key()] = it.value();

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    kvsim::Simulator sim(scenario);
    std::string err;
    if (!sim.Open(err)) {
        std::cerr << "kvsim: " << err << "\n";
        return 1;
    }
    std::cout << sim.ReadyText() << std::endl;
    sim.Run(gStop);
    return 0;
}
