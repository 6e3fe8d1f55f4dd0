// Command go_node is the yardstick of the relay benchmark, never shipped: a
// node written the plain way on the same Go packages as the benchmark hub
// (tests/interop/go_hub -mode=bench). It dials -hub with gorilla/websocket's
// client (64 KiB buffers, like the hub), sends every write of the multiplexer
// as one binary message, runs github.com/hashicorp/yamux in the accepting role
// with a 256 KiB window, and relays each stream: the request line through a
// 512-byte buffered reader, the status byte, then a 32 KiB copy each way until
// either direction ends. The certificate store is Go's (it honours
// SSL_CERT_FILE and SSL_CERT_DIR).
//
// The egress rules are the simple ones a benchmark needs: the mail ports and
// addresses that are not global unicast, private, loopback or link-local are
// refused. No keep-alive tuning, no limits beyond the library's.
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	hubURL   = flag.String("hub", "", "the hub's ws:// or wss:// URL")
	token    = flag.String("token", "", "the device token")
	wsBuffer = flag.Int("ws-buffer", 64<<10, "gorilla's read and write buffers")
)

const (
	statusConnected   = 0
	statusBadRequest  = 1
	statusRefused     = 2
	statusUnreachable = 3
	copyBuffer        = 32 << 10
)

// wsConn is the WebSocket connection as the multiplexer's byte stream.
type wsConn struct {
	ws  *websocket.Conn
	cur io.Reader
	wmu sync.Mutex
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.cur == nil {
			mt, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			if mt != websocket.BinaryMessage {
				return 0, errors.New("text message")
			}
			c.cur = r
		}
		n, err := c.cur.Read(p)
		if err == io.EOF {
			c.cur = nil
			err = nil
		}
		if n > 0 || err != nil {
			return n, err
		}
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }

func blockedPort(port string) bool {
	switch port {
	case "25", "465", "587", "2525":
		return true
	}
	return false
}

func publicIP(ip net.IP) bool {
	return ip.IsGlobalUnicast() && !ip.IsPrivate() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast()
}

func copyHalf(dst io.Writer, src io.Reader, done chan<- struct{}) {
	buf := make([]byte, copyBuffer)
	for {
		n, err := src.Read(buf)
		if n > 0 {
			if _, werr := dst.Write(buf[:n]); werr != nil {
				break
			}
		}
		if err != nil {
			break
		}
	}
	done <- struct{}{}
}

func relay(s net.Conn) {
	defer s.Close()
	status := func(b byte) { s.Write([]byte{b}) }
	s.SetReadDeadline(time.Now().Add(15 * time.Second))
	r := bufio.NewReaderSize(s, 512)
	line, err := r.ReadString('\n')
	if err != nil || !strings.HasPrefix(line, "CONNECT ") {
		status(statusBadRequest)
		return
	}
	s.SetReadDeadline(time.Time{})
	host, port, err := net.SplitHostPort(strings.TrimSpace(line[len("CONNECT "):]))
	if err != nil || host == "" {
		status(statusBadRequest)
		return
	}
	if blockedPort(port) {
		status(statusRefused)
		return
	}
	deadline := time.Now().Add(10 * time.Second)
	ips, err := net.LookupIP(host)
	if err != nil || len(ips) == 0 {
		status(statusUnreachable)
		return
	}
	var target net.Conn
	found := false
	for _, ip := range ips {
		if !publicIP(ip) {
			continue
		}
		found = true
		d := net.Dialer{Timeout: 10 * time.Second, Deadline: deadline}
		if target, err = d.Dial("tcp", net.JoinHostPort(ip.String(), port)); err == nil {
			break
		}
	}
	switch {
	case !found:
		status(statusRefused)
		return
	case target == nil:
		status(statusUnreachable)
		return
	}
	defer target.Close()
	status(statusConnected)
	done := make(chan struct{}, 2)
	go copyHalf(target, r, done)
	go copyHalf(s, target, done)
	<-done
}

func main() {
	flag.Parse()
	dialer := websocket.Dialer{
		ReadBufferSize:   *wsBuffer,
		WriteBufferSize:  *wsBuffer,
		HandshakeTimeout: 20 * time.Second,
	}
	header := http.Header{"Authorization": {"Bearer " + *token}, "User-Agent": {"go-node/bench"}}
	ws, _, err := dialer.Dial(*hubURL, header)
	if err != nil {
		fmt.Fprintf(os.Stderr, "go_node: %v\n", err)
		os.Exit(1)
	}
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.MaxStreamWindowSize = 256 << 10
	cfg.KeepAliveInterval = 20 * time.Second
	cfg.LogOutput = io.Discard
	sess, err := yamux.Server(&wsConn{ws: ws}, cfg)
	if err != nil {
		fmt.Fprintf(os.Stderr, "go_node: %v\n", err)
		os.Exit(1)
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			fmt.Fprintf(os.Stderr, "go_node: session ended: %v\n", err)
			return
		}
		go relay(s)
	}
}
