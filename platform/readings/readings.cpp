#include "platform/readings/readings.h"

#include <cstring>

#include "platform/safetext.h"

namespace {
struct Out {
    std::vector<unsigned char> bytes;
    template <class T>
    void num(T v) {
        for (std::size_t i = 0; i < sizeof v; ++i) bytes.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    void text(const std::string& t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
};

void putIpc(Out* o, const IpcFacts& f) {
    o->num<std::uint8_t>(static_cast<std::uint8_t>((f.known ? 1 : 0) | (f.sysv ? 2 : 0)));
    if (f.sysv) {
        o->num<std::uint32_t>(static_cast<std::uint32_t>(f.key));
        o->num<std::uint32_t>(f.id);
    }
    if (f.known) {
        o->num<std::uint32_t>(f.uid);
        o->num<std::uint32_t>(f.mode);
    }
}

// Reads in order, each byte once; once anything is missing, every later read fails.
struct In {
    const unsigned char* p;
    std::size_t left;
    bool ok = true;
    template <class T>
    T num() {
        if (!ok || left < sizeof(T)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        p += sizeof(T);
        left -= sizeof(T);
        return static_cast<T>(v);
    }
    // A text of `len` bytes, clean (no control character, valid UTF-8).
    bool text(std::size_t len, std::string* out) {
        if (!ok || left < len || !isSafeText(reinterpret_cast<const char*>(p), len)) return ok = false;
        out->assign(reinterpret_cast<const char*>(p), len);
        p += len;
        left -= len;
        return true;
    }
    // A count of records of at least `least` bytes each that the bytes left can hold.
    std::uint32_t count(std::size_t least) {
        const std::uint32_t n = num<std::uint32_t>();
        if (ok && n > left / least) ok = false;
        return ok ? n : 0;
    }
};

bool getIpc(In* in, IpcFacts* f) {
    const std::uint8_t flags = in->num<std::uint8_t>();
    if (flags > 3) return in->ok = false;
    f->known = (flags & 1) != 0;
    f->sysv = (flags & 2) != 0;
    if (f->sysv) {
        f->key = static_cast<std::int32_t>(in->num<std::uint32_t>());
        f->id = in->num<std::uint32_t>();
    }
    if (f->known) {
        f->uid = in->num<std::uint32_t>();
        f->mode = in->num<std::uint32_t>();
        if (f->mode > 07777) return in->ok = false;
    }
    return in->ok;
}
}  // namespace

std::vector<unsigned char> encodeReadings(const Readings& r) {
    Out o;
    o.num<std::uint64_t>(r.bootTime);
    o.num<std::uint32_t>(r.ticksPerSecond);
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.users.size()));
    for (const Readings::User& u : r.users) {
        o.num<std::uint32_t>(u.uid);
        o.num<std::uint8_t>(static_cast<std::uint8_t>(u.name.size()));
        o.text(u.name);
    }
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.processes.size()));
    for (const Readings::Process& p : r.processes) {
        o.num<std::uint32_t>(p.pid);
        o.num<std::uint8_t>(p.facts.known ? 1 : 0);
        if (!p.facts.known) continue;
        o.num<std::uint32_t>(p.facts.uid);
        o.num<std::uint64_t>(p.facts.startTicks);
        o.num<std::uint64_t>(p.facts.vsize);
        o.num<std::uint64_t>(p.facts.rss);
        o.num<std::uint16_t>(static_cast<std::uint16_t>(p.facts.args.size()));
        o.text(p.facts.args);
    }
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.descriptors.size()));
    for (const Readings::Descriptor& d : r.descriptors) {
        o.num<std::uint32_t>(d.pid);
        o.num<std::uint32_t>(d.fd);
        o.num<std::uint32_t>(d.file);
    }
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.maps.size()));
    for (const Readings::Mapping& m : r.maps) {
        o.num<std::uint32_t>(m.pid);
        o.num<std::uint16_t>(m.handle);
    }
    o.num<std::uint32_t>(static_cast<std::uint32_t>(r.fileSizes.size()));
    for (const std::uint64_t size : r.fileSizes) o.num<std::uint64_t>(size);
    for (const auto* list : {&r.semaphores, &r.sharedMemory}) {
        o.num<std::uint32_t>(static_cast<std::uint32_t>(list->size()));
        for (const IpcFacts& f : *list) putIpc(&o, f);
    }
    return std::move(o.bytes);
}

bool decodeReadings(const unsigned char* bytes, std::size_t size, Readings* out) {
    In in{bytes, size};
    Readings r;
    r.bootTime = in.num<std::uint64_t>();
    r.ticksPerSecond = in.num<std::uint32_t>();
    if (r.ticksPerSecond == 0) return false;
    for (std::uint32_t n = in.count(6), i = 0; i < n && in.ok; ++i) {
        Readings::User u;
        u.uid = in.num<std::uint32_t>();
        const std::uint8_t len = in.num<std::uint8_t>();
        // Each uid once, in order: a name is never given twice.
        if (len == 0 || !in.text(len, &u.name) || (!r.users.empty() && u.uid <= r.users.back().uid)) return false;
        r.users.push_back(std::move(u));
    }
    for (std::uint32_t n = in.count(5), i = 0; i < n && in.ok; ++i) {
        Readings::Process p;
        p.pid = in.num<std::uint32_t>();
        const std::uint8_t known = in.num<std::uint8_t>();
        if (known > 1) return false;
        p.facts.known = known == 1;
        if (p.facts.known) {
            p.facts.uid = in.num<std::uint32_t>();
            p.facts.startTicks = in.num<std::uint64_t>();
            p.facts.vsize = in.num<std::uint64_t>();
            p.facts.rss = in.num<std::uint64_t>();
            const std::uint16_t len = in.num<std::uint16_t>();
            if (len > kMaxArgs || !in.text(len, &p.facts.args)) return false;
        }
        r.processes.push_back(std::move(p));
    }
    for (std::uint32_t n = in.count(12), i = 0; i < n && in.ok; ++i) {
        Readings::Descriptor d;
        d.pid = in.num<std::uint32_t>();
        d.fd = in.num<std::uint32_t>();
        d.file = in.num<std::uint32_t>();
        r.descriptors.push_back(d);
    }
    for (std::uint32_t n = in.count(6), i = 0; i < n && in.ok; ++i) {
        Readings::Mapping m;
        m.pid = in.num<std::uint32_t>();
        m.handle = in.num<std::uint16_t>();
        r.maps.push_back(m);
    }
    for (std::uint32_t n = in.count(8), i = 0; i < n && in.ok; ++i) r.fileSizes.push_back(in.num<std::uint64_t>());
    for (auto* list : {&r.semaphores, &r.sharedMemory})
        for (std::uint32_t n = in.count(1), i = 0; i < n && in.ok; ++i) {
            IpcFacts f;
            if (!getIpc(&in, &f)) return false;
            list->push_back(f);
        }
    // Exactly what a writer writes: nothing missing, nothing after.
    if (!in.ok || in.left != 0) return false;
    if (out != nullptr) *out = std::move(r);
    return true;
}
