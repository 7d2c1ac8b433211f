// The WAV dump: every rendered frame, and the reverb return alone, as 48 kHz stereo
// 16-bit files. The header's sizes are rewritten at least every 96000 bytes (half a
// second), so the file of a process that dies stays readable; reset and destruction
// write the final sizes.
#include <bit>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "spu2/spu2.h"

namespace {
static_assert(std::endian::native == std::endian::little, "frames are written as they lie in memory");
constexpr uint32_t kRefreshBytes = 95999;  // refreshed beyond this
// The last size at which a whole 256-frame block still fits the header's 32-bit sizes.
constexpr uint32_t kLastBlockStart = 0xFFFFFB00;

void putLe(uint8_t* p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

void writeWavHeader(std::FILE* file, uint32_t dataBytes) {
    if (!file) return;
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    putLe(h + 4, dataBytes + 36, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLe(h + 16, 16, 4);
    putLe(h + 20, 1, 2);  // PCM
    putLe(h + 22, 2, 2);
    putLe(h + 24, 48000, 4);
    putLe(h + 28, 192000, 4);
    putLe(h + 32, 4, 2);
    putLe(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    putLe(h + 40, dataBytes, 4);
    std::fwrite(h, 1, sizeof h, file);
}

void WavDumpFile::refreshHeader() {
    if (!file || bytesWritten == headerBytes) return;
    if (std::fseek(file, 0, SEEK_SET) != 0) return;
    writeWavHeader(file, bytesWritten);
    std::fseek(file, 0, SEEK_END);
    std::fflush(file);
    headerBytes = bytesWritten;
}

std::string Spu2::dumpBaseFor(const char* value) {
    if (!value) return {};
    std::string_view v(value);
    for (std::string_view suffix : {".wav", ".WAV", ".Wav"}) {
        if (v.size() >= suffix.size() && v.substr(v.size() - suffix.size()) == suffix) {
            v.remove_suffix(suffix.size());
            break;
        }
    }
    return std::string(v);
}

void Spu2::openWavDump() {
    std::lock_guard opening(dumpOpenMutex_);
    if (!dumpWanted_.load(std::memory_order_acquire)) return;
    // A FIFO or a device would block the open or never take a seek for the header.
    std::FILE* main = platform::openRegularFileForWriting(dumpBase_ + ".wav");
    std::FILE* wet = platform::openRegularFileForWriting(dumpBase_ + "_wet.wav");
    writeWavHeader(main, 0);
    writeWavHeader(wet, 0);
    std::lock_guard lock(mutex_);
    dumpWanted_ = 0;
    dumpMain_.file = main;
    dumpWet_.file = wet;
    for (WavDumpFile* d : {&dumpMain_, &dumpWet_}) d->bytesWritten = d->headerBytes = 0;
    dumpBuffered_ = 0;
    // Neither file could be made: the dump is given up for this run.
    if (!main && !wet) dumpEnabled_ = 0;
}

void Spu2::closeWavDump() {
    writeDumpBuffers(true);
    for (WavDumpFile* d : {&dumpMain_, &dumpWet_}) {
        if (!d->file) continue;
        if (std::fseek(d->file, 0, SEEK_SET) == 0) writeWavHeader(d->file, d->bytesWritten);
        std::fflush(d->file);
        std::fclose(d->file);
        d->file = nullptr;
        d->bytesWritten = d->headerBytes = 0;
    }
    // The next mixing call opens them anew.
    dumpWanted_ = dumpEnabled_;
}

void Spu2::appendDump(StereoFrame out, StereoFrame wet) {
    dumpMainBuffer_[dumpBuffered_] = out;
    dumpWetBuffer_[dumpBuffered_] = wet;
    if (++dumpBuffered_ == kDumpBufferFrames) writeDumpBuffers(false);
}

// Frames go to disk as interleaved little-endian pairs, which StereoFrame's layout is
// on this host.
void Spu2::writeDumpBuffers(bool endOfCall) {
    const uint32_t k = dumpBuffered_;
    if (k == 0) return;
    dumpBuffered_ = 0;
    const std::pair<WavDumpFile*, const StereoFrame*> files[] = {{&dumpMain_, dumpMainBuffer_.data()},
                                                                  {&dumpWet_, dumpWetBuffer_.data()}};
    for (auto [d, frames] : files) {
        if (!d->file) continue;
        const uint32_t bytes = k * sizeof(StereoFrame);
        if (!endOfCall) {
            if (d->bytesWritten > kLastBlockStart) continue;
            std::fwrite(frames, 1, bytes, d->file);
            d->bytesWritten += bytes;
            if (d->headerBytes == 0 || d->bytesWritten - d->headerBytes > kRefreshBytes) d->refreshHeader();
        } else {
            if (uint64_t{d->bytesWritten} + bytes + 256 > (uint64_t{1} << 32)) continue;
            std::fwrite(frames, 1, bytes, d->file);
            d->bytesWritten += bytes;
            d->refreshHeader();
        }
    }
}
