// SPDX-License-Identifier: MIT
// d2xx: the adapter maker's own driver library, loaded at run time by name
// (ftd2xx.dll on Windows, libftd2xx.so elsewhere), so that nothing of it is
// needed to build. Each transport operation is one call into it; from the
// first read on, the chip is tuned as on the usb link (chip_tuning.h), where
// the library can.
#include "adapter_library_texts.h"
#include "chip_tuning.h"
#include "d2xx_calls.h"
#include "log.h"
#include "transport.h"

#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#ifdef _WIN32
constexpr const char* LIBRARY_NAME = "ftd2xx.dll";
#else
constexpr const char* LIBRARY_NAME = "libftd2xx.so";
#endif

constexpr size_t MAX_CALL_COUNT = 0x7FFFFFFF; // largest count given to one call

#ifdef _WIN32

void* open_library() {
    return LoadLibraryA(LIBRARY_NAME);
}

void print_load_failure() {
    say_why(D2XX_NOT_LOADED_CODE, LIBRARY_NAME, static_cast<unsigned long>(GetLastError()));
}

void* find_call(void* library, const char* name) {
    FARPROC call = GetProcAddress(static_cast<HMODULE>(library), name);
    return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(call));
}

#else

void* open_library() {
    return dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
}

void print_load_failure() {
    say_why(D2XX_NOT_LOADED, LIBRARY_NAME, dlerror());
}

void* find_call(void* library, const char* name) {
    return dlsym(library, name);
}

#endif

// Looks up one call by its undecorated name; false, said once, when absent.
template <typename Call> bool bind_call(void* library, const char* name, Call& call) {
    void* address = find_call(library, name);
    if (address == nullptr) {
        say_why(D2XX_NO_CALL, LIBRARY_NAME, name);
        return false;
    }
    call = reinterpret_cast<Call>(address);
    return true;
}

bool bind_all(void* library, d2xx_calls& calls) {
    return bind_call(library, "FT_ListDevices", calls.list_devices) &&
           bind_call(library, "FT_OpenEx", calls.open_ex) &&
           bind_call(library, "FT_ResetDevice", calls.reset_device) &&
           bind_call(library, "FT_SetTimeouts", calls.set_timeouts) &&
           bind_call(library, "FT_Purge", calls.purge) &&
           bind_call(library, "FT_SetUSBParameters", calls.set_usb_parameters) &&
           bind_call(library, "FT_Read", calls.read) &&
           bind_call(library, "FT_Write", calls.write) &&
           bind_call(library, "FT_Close", calls.close);
}

// The calls that the link can do without: nullptr where absent.
void bind_extras(void* library, d2xx_calls& calls) {
    calls.set_latency_timer =
        reinterpret_cast<one_byte_fn>(find_call(library, "FT_SetLatencyTimer"));
    calls.set_chars = reinterpret_cast<four_bytes_fn>(find_call(library, "FT_SetChars"));
}

// The library's calls, loaded on first use and kept for the process's life;
// nullptr when it cannot be loaded (said once on stderr).
const d2xx_calls* library_calls() {
    static d2xx_calls calls{};
    static bool tried = false, loaded = false;
    if (!tried) {
        tried = true;
        void* library = open_library();
        if (library == nullptr)
            print_load_failure();
        else
            loaded = bind_all(library, calls);
        if (loaded) bind_extras(library, calls);
    }
    return loaded ? &calls : nullptr;
}

class D2xxTransport : public Transport, TunableChip {
  public:
    D2xxTransport() : tuning_(*this) {}
    ~D2xxTransport() override {
        if (handle_ != nullptr) calls_->close(handle_);
    }

    bool list(std::string& serial) override {
        calls_ = library_calls();
        if (calls_ == nullptr) return false;
        char buffer[D2XX_SERIAL_SIZE] = {};
        if (calls_->list_devices(nullptr, buffer, D2XX_LIST_SERIAL_BY_INDEX) != 0) return false;
        serial.assign(buffer, strnlen(buffer, sizeof buffer));
        return true;
    }

    bool open(const std::string& serial) override {
        if (calls_ == nullptr) return false;
        std::string name = serial; // the library takes a writable pointer
        d2xx_handle handle = nullptr;
        if (calls_->open_ex(&name[0], D2XX_OPEN_BY_SERIAL, &handle) != 0 || handle == nullptr)
            return false;
        handle_ = handle;
        return true;
    }

    bool reset() override { return handle_ != nullptr && ok(calls_->reset_device(handle_)); }

    bool set_timeouts(uint32_t read_ms, uint32_t write_ms) override {
        if (handle_ == nullptr || !ok(calls_->set_timeouts(handle_, read_ms, write_ms)))
            return false;
        read_timeout_ms_ = read_ms;
        write_timeout_ms_ = write_ms;
        return true;
    }

    bool purge(uint32_t mask) override {
        return handle_ != nullptr && ok(calls_->purge(handle_, mask));
    }

    bool set_usb_parameters(uint32_t in_size, uint32_t out_size) override {
        return handle_ != nullptr && ok(calls_->set_usb_parameters(handle_, in_size, out_size));
    }

    // The driver's own status, so that the program's messages show it.
    uint32_t failure_status() const override { return last_status_; }

    bool read_exact(uint8_t* buffer, size_t count) override {
        if (handle_ == nullptr) return false;
        tuning_.read_starts(count, quiet_clock_);
        if (!read_yet_ && count != 0) watch_quiet();
        read_yet_ = read_yet_ || count != 0;
        if (!transfer(calls_->read, buffer, count, true)) return false;
        tuning_.read_ends(buffer, count);
        return true;
    }

    bool write_exact(const uint8_t* buffer, size_t count) override {
        return handle_ != nullptr &&
               transfer(calls_->write, const_cast<uint8_t*>(buffer), count, false);
    }

  private:
    // Repeats the call until every byte has moved: a call may report fewer
    // bytes than asked (a driver time-out), which is no failure. A read that
    // brings nothing has waited a whole time-out.
    bool transfer(transfer_fn call, uint8_t* buffer, size_t count, bool reading) {
        for (size_t done = 0; done != count;) {
            size_t left = count - done;
            auto asked = static_cast<d2xx_word>(left < MAX_CALL_COUNT ? left : MAX_CALL_COUNT);
            d2xx_word moved = 0;
            if (!ok(call(handle_, buffer + done, asked, &moved)) || moved > asked) return false;
            if (reading && quiet_watched_) {
                if (moved == 0) quiet_clock_ += QUIET_TIME;
                tuning_.bytes_came(moved, quiet_clock_);
            }
            done += moved;
        }
        return true;
    }

    // Where the device link asked reads to wait without limit and the
    // latency timer is tuned, reads time out after a quiet second, so that
    // the timer can go up until the next byte. A time-out keeps the bytes
    // that arrived, and reads repeat until the whole count has, so reads
    // still wait without limit. The tuning's clock is then the time-outs.
    void watch_quiet() {
        if (read_timeout_ms_ != 0 || !tuning_.tunes(ChipSetting::LATENCY_TIMER)) return;
        auto quiet_ms = static_cast<d2xx_word>(QUIET_TIME.count());
        d2xx_status status = calls_->set_timeouts(handle_, quiet_ms, write_timeout_ms_);
        quiet_watched_ = status == 0;
        if (!quiet_watched_) {
            refused_ = {"FT_SetTimeouts", status};
            tuning_.give_up(ChipSetting::LATENCY_TIMER);
        }
    }

    bool set_chip(ChipSetting setting, uint8_t value) override {
        bool latency = setting == ChipSetting::LATENCY_TIMER;
        refused_ = {latency ? "FT_SetLatencyTimer" : "FT_SetChars", 0};
        if (latency ? calls_->set_latency_timer == nullptr : calls_->set_chars == nullptr)
            return false;
        refused_.status = latency ? calls_->set_latency_timer(handle_, value)
                                  : calls_->set_chars(handle_, value, 1, 0, 0);
        return refused_.status == 0;
    }

    void say_refused(ChipSetting) override {
        if (refused_.status == 0)
            say_why(D2XX_NO_EXTRA, LIBRARY_NAME, refused_.call);
        else
            say_why(D2XX_EXTRA_FAILED, LIBRARY_NAME, refused_.call,
                    static_cast<unsigned>(refused_.status));
    }

    bool ok(d2xx_status status) {
        last_status_ = status;
        return status == 0;
    }

    // The chip setting's call that failed last: its status, 0 when absent.
    struct Refusal {
        const char* call;
        d2xx_status status;
    };

    const d2xx_calls* calls_ = nullptr;
    d2xx_handle handle_ = nullptr;
    d2xx_status last_status_ = 0;                         // of the device link's latest call
    uint32_t read_timeout_ms_ = 0, write_timeout_ms_ = 0; // as the device link set them
    bool read_yet_ = false;
    bool quiet_watched_ = false; // reads time out after a quiet second
    TuningTime quiet_clock_{};   // the quiet time-outs so far
    Refusal refused_{"", 0};
    ChipTuning tuning_;
};

} // namespace

std::unique_ptr<Transport> make_d2xx_transport(const std::string&) {
    return std::make_unique<D2xxTransport>();
}
