#pragma once
// The debugger tabs of the components outside the EE: "IOP/SIF", "RPC History", "PAD"
// and "File/CD". Each copies its data at the start of the frame and draws from the copy.

#include <cstdint>
#include <string>
#include <vector>

#include "input/pad_ports.h"
#include "io/cdvd_state_piece.h"
#include "io/guest_file_table.h"
#include "io/memcard_state_piece.h"
#include "iop/iop_types.h"
#include "iop/sif/sif_module_registry.h"
#include "iop/sif/sif_rpc.h"
#include "runtime/io_paths.h"

// Guest RPC records as the IOP/SIF tab reads them: words at byte offsets, 0 for a record
// that is not wholly inside RDRAM or the scratchpad (or has address 0).
struct GuestRecordCopy {
    bool valid = false;
    uint8_t bytes[68] = {};
    uint32_t word(uint32_t offset) const;
};
inline constexpr uint32_t kGuestServerRecordBytes = 68;
inline constexpr uint32_t kGuestClientRecordBytes = 40;
GuestRecordCopy copyGuestRecord(uint8_t* rdram, uint32_t address, uint32_t bytes);

struct IopSifServerRow {
    uint32_t sid = 0, record = 0;
    GuestRecordCopy copy;
};
struct IopSifClientRow {
    uint32_t record = 0, sid = 0, lastRpc = 0;
    bool busy = false;
    GuestRecordCopy copy;
};
struct IopSifCopy {
    qorv::iop::IopCoreStatus status;
    std::vector<ps2_stubs::SifModuleRecord> modules;  // by id
    int32_t nextModuleId = 0;
    uint32_t moduleLogs = 0;
    bool initialised = false;
    uint32_t nextId = 0, activeQueue = 0;
    std::vector<IopSifServerRow> servers;  // by SID
    std::vector<IopSifClientRow> clients;  // by record address
};

struct FileCdCopy {
    IoPathConfig paths;
    std::vector<OpenFileInfo> files;  // by descriptor
    CdvdDebugSnapshot cdvd;
    MemcardDebugSnapshot memcard;
};

// One row of the HLE services table: a service without SIDs gets one row with "-".
struct HleServiceRow {
    std::string name, active, sid, eeServer, metrics;
};
std::vector<HleServiceRow> hleServiceRows(const qorv::iop::IopCoreStatus& status,
                                          const std::vector<IopSifServerRow>& servers);
// The name of the first active HLE service serving the SID, else empty.
std::string hleServiceName(const qorv::iop::IopCoreStatus& status, uint32_t sid);

// The history table's records (newest first): both checkboxes keep only "CallRpc".
std::vector<ps2_stubs::SifRpcHistoryEntry> rpcHistoryRows(std::vector<ps2_stubs::SifRpcHistoryEntry> used,
                                                          bool onlyCallRpc, bool hideBindRegisterInit);
// The tracer table's records: the "CallRpc" ones, with `onlyUnhandled` those flagged so.
std::vector<ps2_stubs::SifRpcHistoryEntry> rpcTracerRows(const std::vector<ps2_stubs::SifRpcHistoryEntry>& rows,
                                                         bool onlyUnhandled);

class IoDebuggerSources {
public:
    virtual ~IoDebuggerSources() = default;
    virtual qorv::iop::IopCoreStatus iopStatus() = 0;
    virtual IopSifCopy iopSif() = 0;  // with the status
    virtual std::vector<ps2_stubs::SifRpcHistoryEntry> rpcHistory(uint64_t& nextSeq) = 0;  // used records
    virtual PadDebugState pad() = 0;
    virtual FileCdCopy fileCd() = 0;
};

void drawIopSifTab(IoDebuggerSources& sources);
void drawRpcHistoryTab(IoDebuggerSources& sources);
void drawPadTab(IoDebuggerSources& sources);
void drawFileCdTab(IoDebuggerSources& sources);
