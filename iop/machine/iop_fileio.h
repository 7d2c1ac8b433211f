#pragma once
// The IOP kernel's file library ("ioman"). IRX modules open, read, seek and close files
// by guest path; each path maps to a host file through IopHost, and descriptors count
// from 3 upward, never reused until reset. Writing to files is not supported (console
// writes to 1 and 2 are accepted and dropped); the device-control requests that disc
// modules make get fixed answers for the "cdrom" device. Device drivers that modules add
// are recorded, their initialise and de-initialise functions called as nested IOP code.
//
// Failures are -1 in v0 with nothing logged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iop/host/iop_host.h"
#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;
class IopGuestExecutor;

// The host path of a guest path: the host's own resolver first, else the path below the
// CD root (device prefix, ';' version, leading slashes dropped, '\' as '/'), when it
// stays inside the root and exists there (each component matched exactly or else by
// ASCII case); "" when none.
std::string resolveIopHostPath(IopHost& host, std::string_view guestPath);

struct IopDeviceDriver {
    uint32_t device = 0;  // descriptor address in IOP memory
    uint32_t gp = 0;
    std::string name;
};

struct IopOpenFile {
    uint64_t handle = 0;  // IopHost handle; 0 = not open on the host (restored without a file)
    uint64_t position = 0;
    uint64_t size = 0;
    uint32_t flags = 0;
    std::string path;  // as the module gave it
};

// A parsed piece with its reopened host files; they are closed again unless committed.
struct PendingIomanState {
    explicit PendingIomanState(IopHost& h) : host(h) {}
    ~PendingIomanState();
    PendingIomanState(const PendingIomanState&) = delete;
    PendingIomanState& operator=(const PendingIomanState&) = delete;
    IopHost& host;
    uint32_t nextFd = 3;
    std::vector<IopDeviceDriver> drivers;
    std::map<uint32_t, IopOpenFile> files;
};

class IomanHle {
public:
    static constexpr size_t kMaxDrivers = 16;
    // As many open files as a saved piece may carry: an open beyond it fails.
    static constexpr size_t kMaxOpenFiles = 4096;
    static constexpr uint32_t kFirstFd = 3;

    IomanHle(IopHost& host, IopMemory& memory) : host_(host), memory_(memory) {}
    ~IomanHle();
    IomanHle(const IomanHle&) = delete;
    IomanHle& operator=(const IomanHle&) = delete;

    bool handle(uint16_t function, IopCpuState& cpu, IopGuestExecutor& executor);
    void reset();

    const std::map<uint32_t, IopOpenFile>& files() const { return files_; }
    const std::vector<IopDeviceDriver>& drivers() const { return drivers_; }
    uint32_t nextFd() const { return nextFd_; }

    void writeState(std::vector<uint8_t>& out) const;
    // Reopens every saved open file by its guest path; null (nothing left open) when the
    // piece does not parse or a file cannot be reopened.
    std::unique_ptr<PendingIomanState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingIomanState> state);
    bool readState(const uint8_t* data, size_t size, size_t& position);

private:
    int32_t open(uint32_t pathAddress, uint32_t flags);
    int32_t close(uint32_t fd);
    int32_t read(uint32_t fd, uint32_t address, int32_t length);
    int32_t seek(uint32_t fd, int32_t offset, int32_t origin);
    int32_t addDriver(uint32_t descriptor, uint32_t gp, IopGuestExecutor& executor);
    int32_t deleteDriver(uint32_t nameAddress, IopGuestExecutor& executor);
    void deviceControl(const IopCpuState& cpu);
    void eraseDriver(const IopDeviceDriver& driver);
    void closeAll();

    IopHost& host_;
    IopMemory& memory_;
    std::vector<IopDeviceDriver> drivers_;
    std::map<uint32_t, IopOpenFile> files_;
    uint32_t nextFd_ = kFirstFd;
};

}  // namespace qorv::iop::detail
