/*
 * Plays a movie's PCM stream and decoded guest samples through one HostAudioDevice. Movie bytes
 * gather in raw until a header is parsed, are split into stereo samples in pcm, and go to the
 * device in fixed-size buffers, both when bytes arrive and on each pump. Guest samples are decoded
 * by registerGuestVag, cached by masked address, and started by onLibsdRpc or playGuestSound.
 * Methods ending in Locked need mutex_ held; it guards the device pointer, movie state, sample
 * cache and live sounds. A new movie's header is read only after rearmMovieAudio or reset.
 */
#include "audio/host_audio.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/app_env.h"
#include "audio/vag_decoder.h"
#include "runtime/memory_map.h"

namespace {

constexpr uint32_t kFunctionPlay = 0x8010;
constexpr uint32_t kFunctionPlayGroup = 0x81;  // bits 8-15
// Five words, so words 0 to 4 of an accepted request can be read without a further size check.
constexpr uint32_t kMinPlayRequestBytes = 20;
constexpr uint32_t kGuestKeyMask = memory_map::kRdramMask;
constexpr uint32_t kRdramBytes = memory_map::kRdramSize;
// The raw size above which a search without a match discards data, not the amount kept:
// parseHeaderLocked then keeps three bytes.
constexpr size_t kMovieHeaderSearchKeep = 4096;
// Counts single samples, two for each stereo frame.
constexpr size_t kMovieFeedSamples = size_t{kMovieStreamFrames} * 2;
constexpr size_t kMaxLiveSounds = 4;

// Process-wide counters of the capped diagnostic lines; the n of each line.
std::atomic<uint32_t> gSubmitLines{0};
std::atomic<uint32_t> gPumpLines{0};
std::atomic<uint32_t> gPumpSubmitLines{0};
std::atomic<uint32_t> gRestartLines{0};

void verboseLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void verboseLine(const char* format, ...) {
    if (!hostAudioVerboseLogs()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The next n of a capped line kind, 0 once past its cap (or when not logging).
uint32_t takeLine(std::atomic<uint32_t>& counter, uint32_t cap) {
    if (!hostAudioVerboseLogs()) return 0;
    const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return n <= cap ? n : 0;
}

// The steady clock does not jump when the system time is changed, so differences between two
// readings are usable as durations.
uint64_t steadyNowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Assembled byte by byte, so the pointer needs no alignment and the host's byte order does not
// matter.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
int16_t le16s(const uint8_t* p) { return static_cast<int16_t>(uint16_t{p[0]} | (uint16_t{p[1]} << 8)); }

// First position at or after `from` where the four-byte tag starts, or npos.
size_t findTag(const std::vector<uint8_t>& v, const char* tag, size_t from) {
    // The size is tested first because v.size() - 4 would wrap around for a shorter vector.
    if (v.size() < 4 || from > v.size() - 4) return std::string_view::npos;
    const auto it = std::search(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), tag, tag + 4);
    return it == v.end() ? std::string_view::npos : static_cast<size_t>(it - v.begin());
}

// Writes the low byte first: 0x1234 with two bytes becomes 34 12.
void putLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void resetHostAudioLogCounters() {
    for (std::atomic<uint32_t>* c : {&gSubmitLines, &gPumpLines, &gPumpSubmitLines, &gRestartLines}) c->store(0);
}

bool hostAudioVerboseLogs() {
    // Read once per process; later changes to the variable have no effect.
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

// Builds a 44-byte header followed by 16-bit mono samples. For 100 samples the data size is 200,
// the RIFF size 236 and the whole image 244 bytes.
std::vector<uint8_t> buildWavImage(const int16_t* samples, uint32_t count, uint32_t rate) {
    std::vector<uint8_t> out;
    out.reserve(size_t{count} * 2 + 44);
    // Wraps once count reaches 2^31; startSoundLocked refuses samples well before that.
    const uint32_t dataBytes = count * 2;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 bytes of header remain.
    putLe(out, dataBytes + 36, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(out, 16, 4);
    putLe(out, 1, 2);  // PCM
    putLe(out, 1, 2);  // mono
    putLe(out, rate, 4);
    // Bytes per second, then bytes per frame and bits per sample; all three follow from 16-bit
    // mono and must change together.
    putLe(out, rate * 2, 4);
    putLe(out, 2, 2);
    putLe(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    putLe(out, dataBytes, 4);
    for (uint32_t i = 0; i < count; ++i) putLe(out, static_cast<uint16_t>(samples[i]), 2);
    return out;
}

HostAudio::HostAudio() : movie_(std::make_unique<MovieAudioStream>()) {
    sampleCache_.max_load_factor(1.0f);
    sampleCache_.rehash(8);
}

// Calls the device if one is still set, so the device must outlive this object or be detached with
// setDevice(nullptr) first.
HostAudio::~HostAudio() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropStreamLocked();
    if (movie_) {
        for (const LiveSound& s : movie_->sounds) {
            if (device_) device_->stopSound(s.sound);
            unloadSoundLocked(s);
        }
        movie_->sounds.clear();
        movie_->raw.clear();
        movie_->pcm.clear();
    }
}

void HostAudio::setDevice(HostAudioDevice* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces only the pointer. The open stream and live sounds hold handles from the previous
    // device, so release them with reset() before switching.
    device_ = device;
}

// --- movies ---------------------------------------------------------------------------------

void HostAudio::submitMovieAudio(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0) return;
    streamMovieAudio(bytes, 0, length);
}

void HostAudio::streamMovieAudio(const uint8_t* base, uint32_t offset, uint32_t length) {
    // Masking maps an address with extra high bits onto its RDRAM offset.
    const uint32_t start = offset & kGuestKeyMask;
    // Comparing length with the room left avoids overflow in start + length. Bytes that arrive
    // while the device is not ready are dropped, not queued.
    if (!deviceReady() || !movie_ || !base || length == 0 || length > kRdramBytes - start) return;
    std::lock_guard<std::mutex> lock(mutex_);
    takeMovieBytesLocked(base + start, length);
}

void HostAudio::takeMovieBytesLocked(const uint8_t* bytes, uint32_t length) {
    MovieAudioStream& m = *movie_;
    // After an unsupported header everything is ignored until the state is rearmed.
    if (m.failed) return;
    size_t take = length;
    if (m.headerParsed) {
        // Past the announced body nothing belongs to this movie.
        const size_t wanted = m.bodyRemaining > m.raw.size() ? m.bodyRemaining - m.raw.size() : 0;
        take = std::min(take, wanted);
    }
    m.bytesReceived += take;
    m.raw.insert(m.raw.end(), bytes, bytes + take);
    if (m.raw.size() > kMovieRawLimit) {
        // The oldest bytes are discarded first; the report is printed once until the next rearm.
        const size_t drop = m.raw.size() - kMovieRawLimit;
        m.raw.erase(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(drop));
        if (!m.rawCapReported) {
            m.rawCapReported = 1;
            std::fprintf(stderr,
                         "[lumbrel:boot162-movie-audio] stage=raw-limit dropped=%zu limit=%zu headerParsed=%d\n", drop,
                         kMovieRawLimit, m.headerParsed ? 1 : 0);
        }
    }
    if (!m.headerParsed && !parseHeaderLocked()) return;
    // Order matters: deinterleaving fills pcm, the stream is created only once pcm holds enough,
    // and feeding comes before starting so playback begins with data in place.
    deinterleaveLocked();
    createStreamLocked();
    if (!m.streamCreated || !device_) return;
    feedLocked(false);
    startStreamLocked(false);
}

// Returns false both when more bytes are needed and when the format is refused; only the second
// sets failed. While waiting, raw is kept and the next submission searches it again.
bool HostAudio::parseHeaderLocked() {
    MovieAudioStream& m = *movie_;
    const size_t i = findTag(m.raw, "SShd", 0);
    if (i == std::string_view::npos) {
        // Keep three bytes: a tag split across two submissions still matches.
        if (m.raw.size() > kMovieHeaderSearchKeep) m.raw.erase(m.raw.begin(), m.raw.end() - 3);
        return false;
    }
    // Eight words are needed: the tag, the chunk size and 24 bytes of fields.
    if (m.raw.size() < i + 32) return false;
    const uint8_t* h = m.raw.data() + i;
    const uint32_t chunkSize = le32(h + 4);
    if (chunkSize < 24) {
        verboseLine("[lumbrel:boot162-movie-audio] stage=unsupported-header structSize=%u\n", chunkSize);
        m.failed = 1;
        return false;
    }
    const uint32_t type = le32(h + 8), rate = le32(h + 12), channels = le32(h + 16), interleave = le32(h + 20);
    // Added in 64 bits so a huge chunk size cannot wrap. With the tag at 0 and a chunk size of 24,
    // the body tag is searched from byte 32.
    const uint64_t bodySearch = uint64_t{i} + 8 + chunkSize;
    if (bodySearch > m.raw.size()) return false;
    const size_t j = findTag(m.raw, "SSbd", static_cast<size_t>(bodySearch));
    if (j == std::string_view::npos || m.raw.size() < j + 8) return false;
    const uint32_t body = le32(m.raw.data() + j + 4);
    // deinterleaveLocked reads two-byte samples from two channels, so an odd interleave would
    // split a sample and a zero one would never advance.
    if (type != 1 || rate == 0 || channels != 2 || interleave < 2 || (interleave & 1) != 0) {
        verboseLine("[lumbrel:boot162-movie-audio] stage=unsupported-format type=%u rate=%u channels=%u "
                    "interleave=%u body=%u\n",
                    type, rate, channels, interleave, body);
        m.failed = 1;
        return false;
    }
    m.sampleRate = rate;
    m.channels = channels;
    m.interleave = interleave;
    m.bodyRemaining = body;
    m.headerParsed = 1;
    // Removes everything up to and including the body tag and its size, so raw starts at the first
    // audio byte.
    m.raw.erase(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(j + 8));
    // Bytes gathered before the header was known were not limited by the body size, so any excess
    // is cut here.
    if (m.raw.size() > m.bodyRemaining) m.raw.resize(m.bodyRemaining);
    verboseLine("[lumbrel:boot162-movie-audio] stage=header type=%u rate=%u channels=%u interleave=%u body=%u\n", type,
                rate, channels, interleave, body);
    return true;
}

void HostAudio::deinterleaveLocked() {
    MovieAudioStream& m = *movie_;
    const size_t c = m.interleave;
    // A block is one left run followed by one right run. With an interleave of 512 it is 1024
    // bytes and yields 256 stereo frames.
    const size_t block = 2 * c;
    size_t used = 0;
    // Only whole blocks are converted; a partial one stays in raw until the rest arrives.
    while (m.bodyRemaining >= block && m.raw.size() - used >= block) {
        const uint8_t* left = m.raw.data() + used;
        const uint8_t* right = left + c;
        for (size_t g = 0; g < c / 2; ++g) {
            m.pcm.push_back(le16s(left + 2 * g));
            m.pcm.push_back(le16s(right + 2 * g));
        }
        used += block;
        m.bodyRemaining -= static_cast<uint32_t>(block);
    }
    // One erase after the loop avoids shifting the buffer for each block.
    m.raw.erase(m.raw.begin(), m.raw.begin() + static_cast<std::ptrdiff_t>(used));
}

void HostAudio::createStreamLocked() {
    MovieAudioStream& m = *movie_;
    // Waits for more than 65535 bytes, that is at least 32768 samples or 16384 stereo frames.
    // feedLocked uses the same threshold.
    if (m.streamCreated || m.pcm.size() * 2 <= 0xFFFF || !device_) return;
    // The buffer size is set just before this load and put back to 0 right after, so it is meant
    // for this stream alone.
    device_->setAudioStreamBufferSizeDefault(static_cast<int>(kMovieStreamFrames));
    m.stream = device_->loadAudioStream(m.sampleRate, 16, 2);
    device_->setAudioStreamBufferSizeDefault(0);
    m.streamCreated = 1;
    verboseLine("[lumbrel:boot166-movie-audio] stage=stream-buffer frames=%d rate=%u channels=2 bytesPerFrame=4\n",
                static_cast<int>(kMovieStreamFrames), m.sampleRate);
    device_->setAudioStreamVolume(m.stream, 1.0f);
    verboseLine("[lumbrel:boot162-movie-audio] stage=stream-created rate=%u channels=2\n", m.sampleRate);
    // The movie's sound is meant to play from the moment it has a stream.
    m.playing = 1;
}

size_t HostAudio::feedLocked(bool fromPump) {
    MovieAudioStream& m = *movie_;
    size_t buffers = 0;
    // Hands over buffers while the device has one free and enough samples wait. The threshold must
    // cover kMovieFeedSamples, because that many are read and erased without another check.
    while (m.pcm.size() * 2 > 0xFFFF && device_->isAudioStreamProcessed(m.stream)) {
        device_->updateAudioStream(m.stream, m.pcm.data(), static_cast<int>(kMovieStreamFrames));
        int peak = 0;
        size_t nonZero = 0;
        // The peak and non-zero counts serve only the log line, so the scan is skipped when
        // logging is off. It must run before the samples are erased.
        if (fromPump && hostAudioVerboseLogs()) {
            for (size_t k = 0; k < kMovieFeedSamples; ++k) {
                const int v = m.pcm[k];
                peak = std::max(peak, v < 0 ? -v : v);
                nonZero += v != 0;
            }
        }
        m.pcm.erase(m.pcm.begin(), m.pcm.begin() + static_cast<std::ptrdiff_t>(kMovieFeedSamples));
        m.framesSubmitted += kMovieStreamFrames;
        ++buffers;
        if (fromPump) {
            if (const uint32_t n = takeLine(gPumpSubmitLines, 160))
                verboseLine("[lumbrel:boot165-audio-pump] stage=submit n=%u frames=%zu peak=%d nonZero=%zu/%zu "
                            "pendingSamples=%zu totalFrames=%llu\n",
                            n, size_t{kMovieStreamFrames}, peak, nonZero, kMovieFeedSamples, m.pcm.size(),
                            static_cast<unsigned long long>(m.framesSubmitted));
        } else if (const uint32_t n = takeLine(gSubmitLines, 64)) {
            verboseLine("[lumbrel:boot162-movie-audio] stage=submit n=%u frames=%zu totalFrames=%llu "
                        "pendingSamples=%zu bodyRemaining=%u\n",
                        n, size_t{kMovieStreamFrames}, static_cast<unsigned long long>(m.framesSubmitted),
                        m.pcm.size(), m.bodyRemaining);
        }
    }
    return buffers;
}

void HostAudio::startStreamLocked(bool fromPump) {
    MovieAudioStream& m = *movie_;
    // Also handles a stream that stopped after running dry: it is no longer playing, so it is
    // started again.
    if (!m.playing || device_->isAudioStreamPlaying(m.stream)) return;
    device_->playAudioStream(m.stream);
    if (!m.clockStarted) {
        // The movie clock counts from the first sound, so pictures wait for it.
        m.clockStarted = 1;
        m.startTime = steadyNowNs();
    }
    if (fromPump)
        if (const uint32_t n = takeLine(gRestartLines, 32))
            verboseLine("[lumbrel:boot165-audio-pump] stage=restart n=%u pendingSamples=%zu totalFrames=%llu\n", n,
                        m.pcm.size(), static_cast<unsigned long long>(m.framesSubmitted));
}

// To be called repeatedly while a movie plays: between submissions it is what refills free buffers
// and restarts a stopped stream.
void HostAudio::pump() {
    if (!deviceReady() || !movie_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    MovieAudioStream& m = *movie_;
    if (!m.streamCreated || !device_) return;
    if (const uint32_t n = takeLine(gPumpLines, 180))
        verboseLine("[lumbrel:boot165-audio-pump] stage=pump n=%u pendingSamples=%zu processed=%d playing=%d "
                    "totalFrames=%llu\n",
                    n, m.pcm.size(), device_->isAudioStreamProcessed(m.stream) ? 1 : 0,
                    device_->isAudioStreamPlaying(m.stream) ? 1 : 0,
                    static_cast<unsigned long long>(m.framesSubmitted));
    feedLocked(true);
    startStreamLocked(true);
}

// Seconds since the movie's first sound, or -1.0 while there is none. It measures elapsed time,
// not frames played, so it keeps advancing if the stream stalls.
double HostAudio::movieAudioClock() {
    if (!deviceReady() || !movie_) return -1.0;
    std::lock_guard<std::mutex> lock(mutex_);
    const MovieAudioStream& m = *movie_;
    if (!m.playing || !m.clockStarted) return -1.0;
    return static_cast<double>(steadyNowNs() - m.startTime) * 1e-9;
}

// Does nothing without a stream, so repeated calls are harmless. Clearing playing also makes
// movieAudioClock return -1.0.
void HostAudio::dropStreamLocked() {
    if (!movie_ || !movie_->streamCreated) return;
    if (device_) {
        device_->stopAudioStream(movie_->stream);
        device_->unloadAudioStream(movie_->stream);
    }
    movie_->stream = hostlayer::AudioStream{};
    movie_->streamCreated = 0;
    movie_->playing = 0;
}

void HostAudio::rearmLocked() {
    dropStreamLocked();
    MovieAudioStream& m = *movie_;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(m.raw);
    std::vector<int16_t>().swap(m.pcm);
    // Placeholder format until the next header overwrites it. bytesReceived and framesSubmitted
    // are left alone, so those totals run on across movies.
    m.sampleRate = 48000;
    m.channels = 2;
    m.interleave = 512;
    m.bodyRemaining = 0;
    m.headerParsed = 0;
    m.failed = 0;
    m.playing = 0;
    m.clockStarted = 0;
    m.startTime = 0;
    m.rawCapReported = 0;
}

// Prepares for another movie while guest sounds keep playing; reset stops those as well.
void HostAudio::rearmMovieAudio() {
    std::lock_guard<std::mutex> lock(mutex_);
    rearmLocked();
}

void HostAudio::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cached samples and the recent lists survive a reset, so sounds can be started again without
    // registering them anew.
    rearmLocked();
    for (const LiveSound& s : movie_->sounds) {
        if (device_) device_->stopSound(s.sound);
        unloadSoundLocked(s);
    }
    movie_->sounds.clear();
}

// --- guest sounds -----------------------------------------------------------------------------

void HostAudio::registerGuestVag(const uint8_t* data, size_t length, uint32_t guestAddress) {
    if (!data || length < kVagHeaderBytes || length > UINT32_MAX) return;
    // Decoding happens before the lock is taken, so a long sample does not hold up the movie
    // stream.
    auto sample = std::make_shared<GuestSample>();
    sample->sampleRate = kVagDefaultRate;
    if (!decodeVag(data, static_cast<uint32_t>(length), sample->pcm, sample->sampleRate)) return;
    const uint32_t key = guestAddress & kGuestKeyMask;
    std::lock_guard<std::mutex> lock(mutex_);
    // A new upload at the same address replaces the cached sample; the recent list may still hold
    // the older one.
    sampleCache_[key] = sample;
    lastVagAddress_ = key;
    recentSamples_.push_back(sample);
    recentAddresses_.push_back(key);
    // The two lists run in parallel, oldest first, and must be trimmed together so that one index
    // names the same upload in both.
    if (recentSamples_.size() > kRecentSamples) {
        recentSamples_.erase(recentSamples_.begin());
        recentAddresses_.erase(recentAddresses_.begin());
    }
}

void HostAudio::onLibsdRpc(uint32_t sid, uint32_t function, const uint8_t* send, uint32_t sendSize, uint8_t*,
                           uint32_t) {
    if (sid != kLibsdSid) return;
    // Passes 0x8010 itself and any function with 0x81 in bits 8 to 15, such as 0x8123.
    if (function != kFunctionPlay && ((function >> 8) & 0xFF) != kFunctionPlayGroup) return;
    if (!send || sendSize < kMinPlayRequestBytes) return;
    auto hasWord = [&](uint32_t k) { return uint64_t{k} * 4 + 4 <= sendSize; };
    auto word = [&](uint32_t k) { return le32(send + 4 * k); };

    // Word 1 is preferred as the voice and word 0 is the second choice; with neither below 24 the
    // index stays -1.
    int32_t voiceIndex = -1;
    if (hasWord(1) && word(1) < 24) voiceIndex = static_cast<int32_t>(word(1));
    else if (hasWord(0) && word(0) < 24) voiceIndex = static_cast<int32_t>(word(0));

    bool found = false;
    uint32_t address = 0;
    // Takes the first of words 3 to 6 that lies in 0x1000 to 0x1FFFFFF as the sample address. A
    // 20-byte request ends the search after word 4.
    for (uint32_t k = 3; k <= 6 && !found; ++k) {
        if (!hasWord(k)) break;
        const uint32_t v = word(k);
        if (v >= 0x1000 && v <= 0x1FFFFFF) {
            address = v;
            found = true;
        }
    }
    if (!found) {
        // The lock ends with this block, as it must: playGuestSound below takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        address = lastVagAddress_;
    }
    // The low half of word 2. Pitch is 4096 divided by it: 2048 gives 2.0, 8192 gives 0.5, and 0
    // falls back to 1.0.
    const uint32_t v = uint32_t{send[8]} | (uint32_t{send[9]} << 8);
    const float pitch = v != 0 ? 4096.0f / static_cast<float>(v) : 1.0f;
    playGuestSound(address, pitch, 1.0f, voiceIndex);
}

void HostAudio::playGuestSound(uint32_t address, float pitch, float volume, int32_t voiceIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks for the exact address first, then the recent upload at the voice's index, then the
    // last one registered. The key changes along with the sample so that startSoundLocked compares
    // what is really played.
    uint32_t key = address & kGuestKeyMask;
    std::shared_ptr<const GuestSample> sample;
    if (auto it = sampleCache_.find(key); it != sampleCache_.end()) {
        sample = it->second;
    } else if (voiceIndex >= 0 && static_cast<size_t>(voiceIndex) < recentSamples_.size() &&
               static_cast<size_t>(voiceIndex) < recentAddresses_.size()) {
        sample = recentSamples_[static_cast<size_t>(voiceIndex)];
        key = recentAddresses_[static_cast<size_t>(voiceIndex)];
    } else if (auto last = sampleCache_.find(lastVagAddress_); last != sampleCache_.end()) {
        sample = last->second;
        key = lastVagAddress_;
    }
    if (!sample || sample->pcm.empty()) return;
    // More samples than five seconds' worth: at 48000 Hz, over 240000. Such a sound stops the
    // others when it starts.
    const bool exclusive = sample->pcm.size() > uint64_t{5} * sample->sampleRate;
    startSoundLocked(static_cast<int32_t>(key), *sample, pitch, volume, exclusive);
}

void HostAudio::unloadSoundLocked(const LiveSound& s) {
    if (device_) device_->unloadSound(s.sound);
}

void HostAudio::startSoundLocked(int32_t key, const GuestSample& sample, float pitch, float volume, bool exclusive) {
    // deviceReady is called here with mutex_ held, so it must not lock that mutex itself.
    if (!deviceReady() || !device_ || sample.pcm.empty()) return;
    std::vector<LiveSound>& sounds = movie_->sounds;
    // Finished sounds first, so the limits below count only what still plays.
    std::erase_if(sounds, [&](const LiveSound& s) {
        if (device_->isSoundPlaying(s.sound)) return false;
        unloadSoundLocked(s);
        return true;
    });
    for (const LiveSound& s : sounds)
        if (s.key == key) return;  // still playing: not restarted
    auto stopAndUnload = [&](const LiveSound& s) {
        device_->stopSound(s.sound);
        unloadSoundLocked(s);
    };
    // Applies only at the start of the long sound; shorter ones may join it later.
    if (exclusive) {
        for (const LiveSound& s : sounds) stopAndUnload(s);
        sounds.clear();
    }
    // New sounds go to the back, so the front is the oldest. Making room first keeps the list at
    // four at most after the new one is added.
    while (sounds.size() >= kMaxLiveSounds) {
        stopAndUnload(sounds.front());
        sounds.erase(sounds.begin());
    }
    // Keeps the image size, 44 bytes plus two per sample, within the int passed to the device.
    if (sample.pcm.size() > (INT_MAX - 44) / 2) return;
    const std::vector<uint8_t> wav =
        buildWavImage(sample.pcm.data(), static_cast<uint32_t>(sample.pcm.size()), sample.sampleRate);
    hostlayer::Wave wave = device_->loadWaveFromMemory(".wav", wav.data(), static_cast<int>(wav.size()));
    // No frames means the image gave nothing to play; the wave is still released.
    if (wave.frameCount == 0) {
        device_->unloadWave(wave);
        return;
    }
    hostlayer::Sound sound = device_->loadSoundFromWave(wave);
    device_->unloadWave(wave);
    // Pitch and volume are set before playback so that the first moments already use them.
    device_->setSoundPitch(sound, pitch);
    device_->setSoundVolume(sound, volume);
    sounds.push_back(LiveSound{sound, key});
    device_->playSound(sound);
}

// --- snapshots ---------------------------------------------------------------------------------

HostAudio::MovieSnapshot HostAudio::movieSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    const MovieAudioStream& m = *movie_;
    MovieSnapshot s;
    s.rawBytes = m.raw.size();
    s.pcmSamples = m.pcm.size();
    s.liveSounds = m.sounds.size();
    s.sampleRate = m.sampleRate;
    s.interleave = m.interleave;
    s.bodyRemaining = m.bodyRemaining;
    s.headerParsed = m.headerParsed != 0;
    s.failed = m.failed != 0;
    s.streamCreated = m.streamCreated != 0;
    s.playing = m.playing != 0;
    s.clockStarted = m.clockStarted != 0;
    s.bytesReceived = m.bytesReceived;
    s.framesSubmitted = m.framesSubmitted;
    // Finished sounds stay listed until another sound is started, so soundsPlaying can be lower
    // than liveSounds.
    for (const LiveSound& l : m.sounds) {
        s.soundKeys.push_back(l.key);
        if (device_ && device_->isSoundPlaying(l.sound)) ++s.soundsPlaying;
    }
    return s;
}

bool HostAudio::cachedSample(uint32_t key, GuestSample& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is used as given, so it must already be masked, unlike the address passed to
    // playGuestSound.
    const auto it = sampleCache_.find(key);
    if (it == sampleCache_.end()) return false;
    out = *it->second;
    return true;
}

std::vector<uint32_t> HostAudio::recentAddresses() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, oldest first, that stays valid after the lock is released.
    return recentAddresses_;
}

uint32_t HostAudio::lastVagAddress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastVagAddress_;
}
