#pragma once
// The link layers the dissector reads, keyed by pcap link-type number.

#include <cstdint>

namespace tavro::dissect {

class LinkType {
  public:
    enum class Kind : std::uint8_t {
        Ethernet,
        LinuxSll,
        LinuxSll2,
        Null,
        Loop,
        Raw,
        Ipv4,
        Ipv6,
        Other
    };

    static constexpr LinkType ethernet() { return LinkType(Kind::Ethernet, 1); }
    static constexpr LinkType linux_sll() { return LinkType(Kind::LinuxSll, 113); }
    static constexpr LinkType linux_sll2() { return LinkType(Kind::LinuxSll2, 276); }
    static constexpr LinkType null() { return LinkType(Kind::Null, 0); }
    static constexpr LinkType loop() { return LinkType(Kind::Loop, 108); }
    static constexpr LinkType raw() { return LinkType(Kind::Raw, 101); }
    static constexpr LinkType ipv4() { return LinkType(Kind::Ipv4, 228); }
    static constexpr LinkType ipv6() { return LinkType(Kind::Ipv6, 229); }
    static constexpr LinkType other(std::uint16_t number) { return LinkType(Kind::Other, number); }

    // The eight known numbers give their variant; any other number is Other,
    // and a number past 16 bits (only capture files carry 32) is Other(65535).
    static constexpr LinkType from_number(std::uint32_t number) {
        switch (number) {
            case 1:
                return ethernet();
            case 113:
                return linux_sll();
            case 276:
                return linux_sll2();
            case 0:
                return null();
            case 108:
                return loop();
            case 101:
                return raw();
            case 228:
                return ipv4();
            case 229:
                return ipv6();
            default:
                return other(number >= 65536 ? std::uint16_t{65535}
                                             : static_cast<std::uint16_t>(number));
        }
    }

    constexpr Kind kind() const { return kind_; }
    // The number a packet's link_type column shows.
    constexpr std::uint16_t number() const { return number_; }

    friend constexpr bool operator==(LinkType, LinkType) = default;

  private:
    constexpr LinkType(Kind kind, std::uint16_t number) : kind_(kind), number_(number) {}
    Kind kind_;
    std::uint16_t number_;
};

}  // namespace tavro::dissect
