// What the tests' usbredir peers share: the start of a libusbredirparser in the role of the
// machine that uses the device (QEMU's, to lumbus-module --usbredir), with the capabilities
// that QEMU on xHCI announces. Its users link libusbredirparser.
#pragma once

#include <usbredirparser.h>

#include <cstdint>

namespace test_support {

// Sets the capabilities and initialises `parser`, whose callbacks are set; its hello is
// then queued.
inline void InitGuestParser(usbredirparser* parser, const char* version) {
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (const int cap : {usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_32bits_bulk_length,
                          usb_redir_cap_64bits_ids, usb_redir_cap_connect_device_version,
                          usb_redir_cap_device_disconnect_ack}) {
        usbredirparser_caps_set_cap(caps, cap);
    }
    usbredirparser_init(parser, version, caps, USB_REDIR_CAPS_SIZE, 0);
}

}  // namespace test_support
