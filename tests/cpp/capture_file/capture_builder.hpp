/*
 * Serialises classic pcap files and pcapng block streams into byte vectors, so reader tests can
 * build any capture, including deliberately broken ones. ByteWriter underlies everything: it
 * appends integers in a chosen byte order and can overwrite a 32-bit word in place. PcapFile
 * writes a file header and then each PcapRecord. PcapngBuilder appends blocks one call at a time,
 * and section() sets the byte order that every later block uses until the next section. Records,
 * packet blocks and options carry optional length overrides that replace the computed value, so a
 * test can declare lengths that disagree with the data.
 */
#pragma once
// Builds classic pcap and pcapng captures byte by byte for the reader tests:
// either byte order, several sections and interfaces, every block kind the
// reader knows, and fields that lie about their lengths.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::capture_file::test_support {

using Bytes = std::vector<std::uint8_t>;

// Accumulates bytes in one byte order. Multi-byte values go through put, which swaps them when the
// requested order differs from the host's.
class ByteWriter {
  public:
    explicit ByteWriter(bool big_endian) : big_endian_(big_endian) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Pads with zeros to the next multiple of 4, measured from the start of this writer's buffer.
    // Callers therefore pad relative to a fresh per-block writer.
    void pad4() {
        while (out_.size() % 4 != 0) out_.push_back(0);
    }
    // Encodes v through a temporary writer with the same byte order and copies its 4 bytes over
    // position at. Nothing is appended, so at + 4 must not exceed size().
    void patch32(std::size_t at, std::uint32_t v) {
        ByteWriter w(big_endian_);
        w.u32(v);
        std::copy(w.out_.begin(), w.out_.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t size() const { return out_.size(); }
    Bytes& out() { return out_; }

  private:
    template <typename T>
    void put(T v) {
        // Swaps only when target and host orders differ. For example, 0x01020304 in a big-endian
        // writer on a little-endian host is stored as 01 02 03 04.
        if (big_endian_ != (std::endian::native == std::endian::big)) v = std::byteswap(v);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out_.insert(out_.end(), p, p + sizeof v);
    }

    bool big_endian_;
    Bytes out_;
};

// A frame of `n` bytes whose contents identify it.
inline Bytes frame(std::size_t n, std::uint8_t seed = 0) {
    // Byte i is seed + 7 * i modulo 256, so frames with different seeds or lengths differ and a
    // swapped frame shows in a comparison. Seed 1 gives 01 08 0F 16 and so on.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

inline Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Drops the last drop bytes to mimic a capture that ends early. A drop larger than the size leaves
// an empty vector instead of wrapping.
inline Bytes cut(Bytes b, std::size_t drop) {
    b.resize(b.size() - std::min(drop, b.size()));
    return b;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- classic pcap ----

enum class PcapVariant { Micros, Nanos, Modified };

// sec and frac are written into the record header exactly as given. Their unit is left to how the
// reader interprets the file's variant magic.
struct PcapRecord {
    std::uint32_t sec = 0;
    std::uint32_t frac = 0;
    Bytes data;
    std::optional<std::uint32_t> wire_len;  // default: data size
    std::optional<std::uint32_t> cap_len;   // default: data size (a lie makes a broken record)

    PcapRecord(std::uint32_t s, std::uint32_t f, Bytes d) : sec(s), frac(f), data(std::move(d)) {}
    // The && setters let a temporary record be adjusted in one expression, as in PcapRecord(0, 0,
    // frame(8)).cap(13).
    PcapRecord wire(std::uint32_t n) && {
        wire_len = n;
        return std::move(*this);
    }
    PcapRecord cap(std::uint32_t n) && {
        cap_len = n;
        return std::move(*this);
    }
};

struct PcapFile {
    std::vector<PcapRecord> records;
    PcapVariant variant = PcapVariant::Micros;
    bool big_endian = false;
    std::uint32_t link_type = 1;
    std::uint32_t snaplen = 262144;

    PcapFile() = default;
    explicit PcapFile(std::vector<PcapRecord> r, PcapVariant v = PcapVariant::Micros,
                      bool be = false, std::uint32_t link = 1)
        : records(std::move(r)), variant(v), big_endian(be), link_type(link) {}

    // Writes a 24-byte file header: the magic for the variant, two 16-bit fields 2 and 4, two zero
    // words, snaplen and link type. Then it writes each record's 16-byte header and data. The
    // Modified variant adds 8 bytes per record, making a 24-byte record header.
    Bytes bytes() const {
        ByteWriter w(big_endian);
        switch (variant) {
            case PcapVariant::Micros:
                w.u32(0xA1B2C3D4);
                break;
            case PcapVariant::Nanos:
                w.u32(0xA1B23C4D);
                break;
            case PcapVariant::Modified:
                w.u32(0xA1B2CD34);
                break;
        }
        w.u16(2);
        w.u16(4);
        w.u32(0);
        w.u32(0);
        w.u32(snaplen);
        w.u32(link_type);
        for (const auto& r : records) {
            w.u32(r.sec);
            w.u32(r.frac);
            // Captured length comes before original length. A cap_len larger than the data makes
            // the header promise bytes that never follow.
            w.u32(r.cap_len.value_or(static_cast<std::uint32_t>(r.data.size())));
            w.u32(r.wire_len.value_or(static_cast<std::uint32_t>(r.data.size())));
            // The extra 8 bytes are the same fixed values for every record.
            if (variant == PcapVariant::Modified) {
                w.u32(3);  // ifindex
                w.u16(0x0800);
                w.u8(0);
                w.u8(0);
            }
            w.bytes(r.data);
        }
        return std::move(w.out());
    }
};

// ---- pcapng ----

// One option; numbers are written in the section's byte order.
struct Option {
    std::uint16_t code = 0;
    Bytes value;
    std::optional<std::uint64_t> number;    // written as 8 bytes in place of `value`
    std::optional<std::uint16_t> declared;  // a length that differs from the value's

    Option(std::uint16_t c, Bytes v) : code(c), value(std::move(v)) {}
    // Numeric options take their bytes from number, written in the section's order, so a
    // big-endian section gets big-endian values.
    static Option u64(std::uint16_t c, std::uint64_t n) {
        Option o(c, {});
        o.number = n;
        return o;
    }
    // Overrides only the 16-bit length field. The bytes written, and their padding, still follow
    // the real value.
    Option declared_as(std::uint16_t n) && {
        declared = n;
        return std::move(*this);
    }
};

inline Option opt_name(std::string_view name) {
    return Option(2, text_bytes(name));
}
inline Option opt_tsresol(std::uint8_t r) {
    return Option(9, {r});
}
// A negative offset is stored as its two's-complement 64-bit pattern.
inline Option opt_tsoffset(std::int64_t seconds) {
    return Option::u64(14, static_cast<std::uint64_t>(seconds));
}
inline Option opt_ifdrop(std::uint64_t n) {
    return Option::u64(5, n);
}

// enhanced() writes ts as its high 32-bit word followed by its low word.
struct Epb {
    std::uint32_t iface = 0;
    std::uint64_t ts = 0;
    Bytes data;
    std::optional<std::uint32_t> wire_len;  // default: data size
    std::optional<std::uint32_t> cap_len;   // default: data size

    Epb(std::uint32_t i, std::uint64_t t, Bytes d) : iface(i), ts(t), data(std::move(d)) {}
    Epb wire(std::uint32_t n) && {
        wire_len = n;
        return std::move(*this);
    }
    Epb cap(std::uint32_t n) && {
        cap_len = n;
        return std::move(*this);
    }
};

// Blocks are appended to out_ in call order. Byte order comes from the most recent section() call,
// so interface and packet blocks must follow the section they belong to.
class PcapngBuilder {
  public:
    // Sets the byte order before building the body, so the section's magic word and every later
    // block use it. The section length is written as all ones.
    PcapngBuilder& section(bool big_endian, const std::vector<Option>& options = {}) {
        big_endian_ = big_endian;
        ByteWriter body(big_endian_);
        body.u32(0x1A2B3C4D);
        body.u16(1);
        body.u16(0);
        body.u64(~std::uint64_t{0});  // section length unknown
        put_options(body, options);
        return block(0x0A0D0D0A, body.out());
    }

    PcapngBuilder& interface(std::uint16_t link, std::uint32_t snaplen,
                             const std::vector<Option>& options = {}) {
        ByteWriter body(big_endian_);
        body.u16(link);
        body.u16(0);
        body.u32(snaplen);
        put_options(body, options);
        return block(1, body.out());
    }

    PcapngBuilder& enhanced(const Epb& p) {
        ByteWriter body(big_endian_);
        body.u32(p.iface);
        // High word first, then low: a ts of 0x100000002 is written as 1 then 2.
        body.u32(static_cast<std::uint32_t>(p.ts >> 32));
        body.u32(static_cast<std::uint32_t>(p.ts));
        body.u32(p.cap_len.value_or(static_cast<std::uint32_t>(p.data.size())));
        body.u32(p.wire_len.value_or(static_cast<std::uint32_t>(p.data.size())));
        body.bytes(p.data);
        body.pad4();
        return block(6, body.out());
    }

    // Holds only the given length and the data, padded to 4. Unlike enhanced(), there is no
    // captured length and no interface.
    PcapngBuilder& simple(std::uint32_t wire_len, const Bytes& data) {
        ByteWriter body(big_endian_);
        body.u32(wire_len);
        body.bytes(data);
        body.pad4();
        return block(3, body.out());
    }

    PcapngBuilder& statistics(std::uint32_t iface, const std::vector<Option>& options = {}) {
        ByteWriter body(big_endian_);
        body.u32(iface);
        body.u32(0);
        body.u32(0);
        put_options(body, options);
        return block(5, body.out());
    }

    // Any block: type, body (padded here) and, to break it, a declared length.
    PcapngBuilder& block(std::uint32_t type, const Bytes& body,
                         std::optional<std::uint32_t> declared = {}) {
        // Writes the type, a placeholder length, the body and its padding. The real length is
        // filled in once the size is known.
        ByteWriter w(big_endian_);
        w.u32(type);
        w.u32(0);
        w.bytes(body);
        w.pad4();
        // The total is the 8-byte header, plus the padded body, plus the 4-byte trailer. For
        // example, an 8-byte body gives 8 + 8 + 4 = 20.
        const auto total = static_cast<std::uint32_t>(w.size() + 4);
        // Only the leading length can lie. The trailer always holds the real total, which is how
        // tests make the two copies disagree.
        w.patch32(4, declared.value_or(total));
        w.u32(total);
        out_.insert(out_.end(), w.out().begin(), w.out().end());
        return *this;
    }

    // Appends bytes with no block framing, for stray or garbage data between or after blocks.
    PcapngBuilder& raw(const Bytes& b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }

    const Bytes& bytes() const { return out_; }
    std::size_t size() const { return out_.size(); }

  private:
    // Each option is code, length, then value padded to 4. A non-empty list ends with a zero word.
    // An empty list writes nothing, not even that end marker.
    void put_options(ByteWriter& w, const std::vector<Option>& options) const {
        if (options.empty()) return;
        for (const auto& o : options) {
            ByteWriter v(big_endian_);
            if (o.number)
                v.u64(*o.number);
            else
                v.bytes(o.value);
            w.u16(o.code);
            // The length is the unpadded value size. For example, name "x" is written with length
            // 1 and then three pad bytes.
            w.u16(o.declared.value_or(static_cast<std::uint16_t>(v.size())));
            w.bytes(v.out());
            w.pad4();
        }
        w.u32(0);  // opt_endofopt
    }

    bool big_endian_ = false;
    Bytes out_;
};

}  // namespace tavro::capture_file::test_support
