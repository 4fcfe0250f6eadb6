// A front for a broker: a TCP listener on a loopback port of its own that an
// agent connects to in place of the broker. In its normal mode it relays each
// connection to the broker's port; in its fault modes it answers each new
// connection the way a broken or foreign server would, goes silent like a
// blackholed route, or refuses connections like a port nobody listens on.
// It notes the time of every connection it accepts: the agent's connects,
// counted where they can be seen.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class BrokerFront {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Listens on a free loopback port and relays to 127.0.0.1:`backend_port`
    // (plain MQTT or TLS alike: the bytes are relayed as they are). Throws
    // std::runtime_error when it cannot listen.
    explicit BrokerFront(int backend_port);
    ~BrokerFront();
    BrokerFront(const BrokerFront &) = delete;
    BrokerFront &operator=(const BrokerFront &) = delete;

    int port() const { return port_; }

    // Each connection relayed to the backend; a connection the backend
    // refuses is reset. Ends a blackhole (the silent connections carry on)
    // and reopens a closed port.
    void forward();
    // Each new connection is answered, once its first bytes arrive (the
    // client's CONNECT or TLS hello), with a CONNACK of return code `code`,
    // then closed. Connections already relayed are closed first.
    void connack(int code);
    // The same with bytes that are no MQTT packet.
    void garbage();
    // The same with an HTTP error response.
    void http();
    // Closes the connections relayed so far (the broker's end going away)
    // and keeps relaying new ones.
    void drop_connections();
    // No new connection is taken (the listener's accept queue is full, so
    // SYNs go unanswered) and the relayed ones go silent both ways.
    void blackhole();
    // Nothing listens on the port: connects are refused (and not seen).
    void closed();

    // Connections accepted from clients so far (the front's own fillers of
    // a blackhole not counted), in order.
    std::vector<TimePoint> accepts() const;

    // A connection relayed to the backend: when it was accepted, when the
    // backend first sent something (its CONNACK, its TLS hello), and when it
    // ended.
    struct Relay {
        TimePoint accepted;
        bool answered = false;
        TimePoint answered_at;
        bool ended = false;
        TimePoint ended_at;
    };
    std::vector<Relay> relays() const;

  private:
    enum class Mode { forward, connack, garbage, http, blackhole, closed };
    struct Conn;
    void set_mode(Mode m, int code, bool drop);
    void run();
    void apply_mode();
    void accept_one();
    void answer(Conn &c);
    void note_relay(const Conn &c, bool answered, bool ended);
    bool pump(Conn &c, int from, int to, std::string &buf, bool &eof);
    void open_listener();
    void fill_accept_queue();
    void drain_accept_queue();

    int port_ = 0;
    int backend_port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> applied_{0};  // the generation the loop runs in

    mutable std::mutex mutex_;
    Mode wanted_ = Mode::forward;  // under mutex_
    int wanted_code_ = 0;
    bool drop_ = false;
    unsigned generation_ = 0;
    std::vector<TimePoint> accepts_;
    std::vector<Relay> relays_;

    // The loop thread's own state.
    Mode mode_ = Mode::forward;
    int code_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<int> fillers_;
    std::vector<int> filler_ports_;
    std::thread thread_;
};

}  // namespace sandbox
