// SPDX-License-Identifier: MIT
// d2xx: the adapter maker's own driver library, loaded at run time by name
// (ftd2xx.dll on Windows, libftd2xx.so elsewhere), so that nothing of it is
// needed to build. Each transport operation is one call into it; once the
// device link's settings are made, the chip's latency timer and event
// character are set as the usb link sets them, where the library can.
#include "chip_settings.h"
#include "d2xx_calls.h"
#include "event_char.h"
#include "link_failure.h"
#include "protocol.h"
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
    say_why(LINK_D2XX_NOT_LOADED_CODE, LIBRARY_NAME, static_cast<unsigned long>(GetLastError()));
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
    say_why(LINK_D2XX_NOT_LOADED, LIBRARY_NAME, dlerror());
}

void* find_call(void* library, const char* name) {
    return dlsym(library, name);
}

#endif

// Looks up one call by its undecorated name; false, said once, when absent.
template <typename Call> bool bind_call(void* library, const char* name, Call& call) {
    void* address = find_call(library, name);
    if (address == nullptr) {
        say_why(LINK_D2XX_NO_CALL, LIBRARY_NAME, name);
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

class D2xxTransport : public Transport {
  public:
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

    // The device link's last setting; the chip's own follow it.
    bool set_usb_parameters(uint32_t in_size, uint32_t out_size) override {
        if (handle_ == nullptr || !ok(calls_->set_usb_parameters(handle_, in_size, out_size)))
            return false;
        set_chip();
        return true;
    }

    // The driver's own status, so that the program's messages show it.
    uint32_t failure_status() const override { return last_status_ != 0 ? last_status_ : 4; }

    bool read_exact(uint8_t* buffer, size_t count) override {
        if (handle_ == nullptr || !transfer(calls_->read, buffer, count, true)) return false;
        set_event_char(event_choice_.after_read(buffer, count));
        return true;
    }

    void expect_read(size_t, bool command) override {
        if (handle_ != nullptr) set_event_char(event_choice_.before_read(command));
    }

    bool write_exact(const uint8_t* buffer, size_t count) override {
        return handle_ != nullptr &&
               transfer(calls_->write, const_cast<uint8_t*>(buffer), count, false);
    }

  private:
    // Repeats the call until every byte has moved: a call may report fewer
    // bytes than asked (a driver time-out), which is no failure. A read that
    // brings nothing is a quiet time-out.
    bool transfer(transfer_fn call, uint8_t* buffer, size_t count, bool reading) {
        for (size_t done = 0; done != count;) {
            size_t left = count - done;
            auto asked = static_cast<d2xx_word>(left < MAX_CALL_COUNT ? left : MAX_CALL_COUNT);
            d2xx_word moved = 0;
            if (!ok(call(handle_, buffer + done, asked, &moved)) || moved > asked) return false;
            if (reading) follow_quiet(moved == 0);
            done += moved;
        }
        return true;
    }

    // The latency timer at the usb link's value and the event character,
    // which then follows the device link's hints as on the usb link; then,
    // where the device link asked reads to wait without limit, a read
    // time-out of a quiet second, after which the timer goes up until the
    // next byte. A time-out keeps the bytes that arrived, and reads repeat
    // until the whole count has, so reads still wait without limit.
    void set_chip() {
        bool latency_set = set_latency(LATENCY_MS);
        event_char_usable_ = calls_->set_chars != nullptr;
        if (!event_char_usable_) say_once_missing("FT_SetChars");
        set_event_char(EventCharChoice::FOR_PAYLOAD);
        if (latency_set && read_timeout_ms_ == 0)
            idle_watch_ = extra_ok("FT_SetTimeouts",
                                   calls_->set_timeouts(handle_, QUIET_MS, write_timeout_ms_));
    }

    // A failure here leaves the timer as it was and the link working.
    bool set_latency(d2xx_byte ms) {
        if (calls_->set_latency_timer == nullptr) {
            say_once_missing("FT_SetLatencyTimer");
            return false;
        }
        return extra_ok("FT_SetLatencyTimer", calls_->set_latency_timer(handle_, ms));
    }

    // Only a change is sent; one that fails leaves the character as it was
    // for the rest of the session.
    void set_event_char(d2xx_byte character) {
        if (!event_char_usable_ || event_char_ == character) return;
        event_char_usable_ =
            extra_ok("FT_SetChars", calls_->set_chars(handle_, character, 1, 0, 0));
        if (event_char_usable_) event_char_ = character;
    }

    void follow_quiet(bool quiet) {
        if (!idle_watch_ || quiet == latency_raised_) return;
        if (set_latency(quiet ? IDLE_LATENCY_MS : LATENCY_MS))
            latency_raised_ = quiet;
        else
            idle_watch_ = false;
    }

    bool extra_ok(const char* name, d2xx_status status) {
        if (status == 0) return true;
        if (!extra_said_)
            say_why(LINK_D2XX_EXTRA_FAILED, LIBRARY_NAME, name, static_cast<unsigned>(status));
        extra_said_ = true;
        return false;
    }

    void say_once_missing(const char* name) {
        if (!extra_said_) say_why(LINK_D2XX_NO_EXTRA, LIBRARY_NAME, name);
        extra_said_ = true;
    }

    bool ok(d2xx_status status) {
        last_status_ = status;
        return status == 0;
    }

    const d2xx_calls* calls_ = nullptr;
    d2xx_handle handle_ = nullptr;
    d2xx_status last_status_ = 0;                         // of the device link's latest call
    uint32_t read_timeout_ms_ = 0, write_timeout_ms_ = 0; // as the device link set them
    bool idle_watch_ = false;                             // reads time out after a quiet second
    bool latency_raised_ = false;                         // at IDLE_LATENCY_MS
    bool extra_said_ = false;                             // a chip setting's failure, said once
    EventCharChoice event_choice_;
    bool event_char_usable_ = false; // FT_SetChars present and not failed
    int event_char_ = -1;            // as the chip has it; -1: not set
};

} // namespace

std::unique_ptr<Transport> make_d2xx_transport(const std::string&) {
    return std::make_unique<D2xxTransport>();
}
