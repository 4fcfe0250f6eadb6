/* What the preload library and the fakewifi command agree on: the folder
 * they share, the names of the files in it, and the two kernel numbers the
 * library intercepts (checked against station_layout.h by fakewifi_lib). */
#ifndef FAKEWIFI_ABI_H
#define FAKEWIFI_ABI_H

#define FAKEWIFI_DIR_ENV "FAKEWIFI_DIR"
#define FAKEWIFI_FAIL_ENV "FAKEWIFI_FAIL"
#define FAKEWIFI_DEFAULT_DIR "/tmp/fakewifi"

#define FAKEWIFI_EVENTS_SOCK "events.sock"        /* the agent's end of the event channel */
#define FAKEWIFI_PORT_FILE "port"                 /* netlink port the agent bound, text */
#define FAKEWIFI_REGISTRATION_FILE "registration" /* bytes of the agent's first send */
#define FAKEWIFI_TABLE_PREFIX "table."            /* table.<ifname>: packed station entries */
#define FAKEWIFI_QUEUE_FILE "queue"               /* struct fakewifi_queue, mapped by both sides */
#define FAKEWIFI_RCVBUF_FILE "rcvbuf"             /* receive buffer the agent asked for, text */

#define FAKEWIFI_NETLINK_PROTOCOL 22
#define FAKEWIFI_STATION_IOCTL 0x89F6

#include <stdint.h>

/* The agent's event queue, kept as the kernel keeps a netlink socket's: a
 * sender finds room or loses the message, and the next receive after a loss
 * fails once with ENOBUFS. DIR/queue holds it; the library maps it when the
 * agent opens its socket (and empties it), the senders map it to send. Every
 * field is read and written with the __atomic builtins. */
struct fakewifi_queue {
    uint32_t limit;   /* messages it holds; 0: no bound, a sender waits for room */
    uint32_t queued;  /* sent and not yet received */
    uint32_t overrun; /* 1: lost since the last receive, which then fails */
    uint32_t lost;    /* lost in all */
};

#endif
