// Command go_hub is a hub for the node interop test, built only on
// github.com/gorilla/websocket (the WebSocket server) and
// github.com/hashicorp/yamux (the multiplexer, client role, which opens every
// stream). It has two modes for the interop test, and a third, -mode=bench,
// that drives the relay benchmark (bench.go).
//
// -mode=targets listens on -addr at -echo-port (echoes every connection until
// the peer's EOF, then closes) and -flood-port (sends -flood-bytes of a fixed
// pattern to every connection, then closes). It prints "ready" and serves
// until killed.
//
// -mode=hub listens on 127.0.0.1 (ephemeral port, printed as "port N") for
// GET /node/connect. A request without "Authorization: Bearer <-token>" gets
// 401; the first one with it becomes the session. Once the node is connected
// the hub runs the scenario on its own:
//
//	status  one stream for each request line in a table; each must be
//	        answered with its status byte, and a refused or failed stream
//	        must then be closed by the node
//	bulk    a flood stream that is left unread (its window stays full) while
//	        -streams echo streams each move -bytes both ways (SHA-256
//	        compared) and -pings explicit pings are answered; then the flood
//	        stream is read to its end and checked
//	drain   every stream must be closed by both sides
//
// The library's keep-alive pings every 100 ms all along. The hub then prints
// "awaiting close" and waits for the node to close the WebSocket connection,
// which it must do with status 1000.
//
// Standard output carries "port N", "awaiting close" and, last, one verdict
// line: "ok: ..." (exit 0) or "error: ..." (exit 1). Progress and the
// library's log go to standard error; any line the library logs is a failure.
package main

import (
	"bytes"
	"crypto/sha256"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/rand"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

const (
	statusConnected   = 0
	statusBadRequest  = 1
	statusRefused     = 2
	statusUnreachable = 3

	// The library's stream window (its default); the flood target sends well
	// more.
	streamWindow = 256 * 1024
)

var (
	mode = flag.String("mode", "hub", "hub, targets or bench (bench.go)")

	// targets
	addr       = flag.String("addr", "11.22.33.44", "targets: address to listen on")
	echoPort   = flag.Int("echo-port", 7007, "echo target port")
	floodPort  = flag.Int("flood-port", 7019, "flood target port")
	floodBytes = flag.Int("flood-bytes", 2<<20, "bytes the flood target sends (more than a window)")

	// hub
	token      = flag.String("token", "", "hub: the device token the node must present")
	closedPort = flag.Int("closed-port", 7009, "hub: a port on -addr where nothing listens")
	numStreams = flag.Int("streams", 16, "hub: echo streams at once")
	numBytes   = flag.Int("bytes", 4<<20, "hub: bytes each echo stream moves each way")
	numPings   = flag.Int("pings", 5, "hub: explicit pings during the bulk phase")
	connectS   = flag.Int("connect-s", 20, "hub: the node must connect within this many seconds")
	scenarioS  = flag.Int("scenario-s", 60, "hub: the scenario must end within this many seconds")
	closeS     = flag.Int("close-s", 30, "hub: the node must close within this many seconds after \"awaiting close\"")
)

func progress(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "go_hub: "+format+"\n", args...)
}

func fail(format string, args ...interface{}) {
	fmt.Printf("error: "+format+"\n", args...)
	os.Exit(1)
}

// floodPattern is what the flood target sends; the hub checks it.
func floodPattern(n int) []byte {
	b := make([]byte, n)
	rand.New(rand.NewSource(19)).Read(b)
	return b
}

// ---- targets ----

func serve(l net.Listener, handle func(*net.TCPConn)) {
	for {
		c, err := l.Accept()
		if err != nil {
			progress("targets: accept: %v", err)
			return
		}
		go handle(c.(*net.TCPConn))
	}
}

func runTargets() {
	flood := floodPattern(*floodBytes)
	echoL, err := net.Listen("tcp", net.JoinHostPort(*addr, fmt.Sprint(*echoPort)))
	if err != nil {
		fail("targets: %v", err)
	}
	floodL, err := net.Listen("tcp", net.JoinHostPort(*addr, fmt.Sprint(*floodPort)))
	if err != nil {
		fail("targets: %v", err)
	}
	go serve(echoL, func(c *net.TCPConn) {
		defer c.Close()
		io.Copy(c, c)
		c.CloseWrite()
	})
	go serve(floodL, func(c *net.TCPConn) {
		defer c.Close()
		c.Write(flood)
	})
	fmt.Println("ready")
	select {}
}

// ---- the WebSocket connection as a byte stream ----

var errTextMessage = errors.New("text message on the multiplexer connection")

// wsConn reads the binary messages of a WebSocket connection in order as one
// byte stream and sends each Write as one binary message. The library reads
// from one goroutine and writes from another.
type wsConn struct {
	ws      *websocket.Conn
	cur     io.Reader
	readErr error // sticky: the connection must not be read again after a failure

	wmu sync.Mutex

	closeCode int32 // the peer's close status; 0 until a close frame came
}

func (c *wsConn) Read(p []byte) (int, error) {
	for c.readErr == nil {
		if c.cur == nil {
			mt, r, err := c.ws.NextReader()
			if err != nil {
				var ce *websocket.CloseError
				if errors.As(err, &ce) {
					atomic.StoreInt32(&c.closeCode, int32(ce.Code))
					if ce.Code == websocket.CloseNormalClosure || ce.Code == websocket.CloseGoingAway {
						err = io.EOF
					}
				}
				c.readErr = err
				break
			}
			if mt != websocket.BinaryMessage {
				c.readErr = errTextMessage
				break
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
	return 0, c.readErr
}

// newWsConn answers the peer's close frame under the write lock and from then
// on drops what is written: nothing sent after the closing handshake began can
// arrive, and the library's send loop (its keep-alive pings) would otherwise
// fail on the closing connection and log it.
func newWsConn(ws *websocket.Conn) *wsConn {
	c := &wsConn{ws: ws}
	ws.SetCloseHandler(func(code int, _ string) error {
		c.wmu.Lock()
		defer c.wmu.Unlock()
		atomic.StoreInt32(&c.closeCode, int32(code))
		// The echo, as the library's own handler sends it.
		msg := websocket.FormatCloseMessage(code, "")
		ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
		return nil
	})
	return c
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if atomic.LoadInt32(&c.closeCode) != 0 {
		return len(p), nil
	}
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error                       { return c.ws.Close() }
func (c *wsConn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *wsConn) SetDeadline(t time.Time) error      { return c.ws.UnderlyingConn().SetDeadline(t) }
func (c *wsConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }

var _ net.Conn = (*wsConn)(nil)

// libraryLog keeps every line the library logs; none is expected.
type libraryLog struct {
	mu    sync.Mutex
	lines []string
}

func (l *libraryLog) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.lines = append(l.lines, strings.TrimSpace(string(p)))
	os.Stderr.Write(p)
	return len(p), nil
}

func (l *libraryLog) first() string {
	l.mu.Lock()
	defer l.mu.Unlock()
	if len(l.lines) == 0 {
		return ""
	}
	return l.lines[0]
}

// ---- the hub's HTTP side ----

type hubServer struct {
	upgrader  websocket.Upgrader
	sessions  chan *websocket.Conn
	taken     int32
	rejected  int32
	userAgent atomic.Value
}

func (h *hubServer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/node/connect" {
		http.NotFound(w, r)
		return
	}
	if r.Header.Get("Authorization") != "Bearer "+*token {
		atomic.AddInt32(&h.rejected, 1)
		progress("rejected a request without the device token")
		http.Error(w, "bad token", http.StatusUnauthorized)
		return
	}
	if !atomic.CompareAndSwapInt32(&h.taken, 0, 1) {
		http.Error(w, "this hub serves one session", http.StatusConflict)
		return
	}
	h.userAgent.Store(r.Header.Get("User-Agent"))
	ws, err := h.upgrader.Upgrade(w, r, nil)
	if err != nil {
		progress("upgrade: %v", err)
		atomic.StoreInt32(&h.taken, 0)
		return
	}
	h.sessions <- ws
}

// ---- scenario ----

type hub struct {
	sess        *yamux.Session
	deadline    time.Time
	hubPort     int
	statusLines int
}

// open opens a stream, sends the request line and returns the status byte.
func (h *hub) open(line string) (*yamux.Stream, byte, error) {
	s, err := h.sess.OpenStream()
	if err != nil {
		return nil, 0, fmt.Errorf("open: %v", err)
	}
	s.SetDeadline(h.deadline)
	if _, err := io.WriteString(s, line); err != nil {
		s.Close()
		return nil, 0, fmt.Errorf("request line: %v", err)
	}
	var st [1]byte
	if _, err := io.ReadFull(s, st[:]); err != nil {
		s.Close()
		return nil, 0, fmt.Errorf("status byte: %v", err)
	}
	return s, st[0], nil
}

type statusCase struct {
	line string
	want byte
}

func (h *hub) runStatus() error {
	target := func(port int) string { return fmt.Sprintf("%s:%d", *addr, port) }
	cases := []statusCase{
		{fmt.Sprintf("CONNECT 127.0.0.1:%d\n", h.hubPort), statusRefused},
		{fmt.Sprintf("CONNECT [::1]:%d\n", h.hubPort), statusRefused},
		{"CONNECT 10.0.0.1:80\n", statusRefused},
		{"CONNECT private.test:80\n", statusRefused}, // only private addresses in /etc/hosts
		{"CONNECT " + target(25) + "\n", statusRefused},
		{"CONNECT " + target(465) + "\n", statusRefused},
		{"CONNECT " + target(587) + "\n", statusRefused},
		{"CONNECT " + target(2525) + "\n", statusRefused},
		{"GET / HTTP/1.1\n", statusBadRequest},
		{"CONNECT " + *addr + "\n", statusBadRequest},
		{"CONNECT " + target(*closedPort) + "\n", statusUnreachable},
	}
	errs := make([]error, len(cases))
	var wg sync.WaitGroup
	for i, c := range cases {
		wg.Add(1)
		go func(i int, c statusCase) {
			defer wg.Done()
			s, got, err := h.open(c.line)
			if err != nil {
				errs[i] = err
				return
			}
			defer s.Close()
			if got != c.want {
				errs[i] = fmt.Errorf("status %d, want %d", got, c.want)
				return
			}
			// After any status but 0 the node closes the stream: nothing more
			// comes, then its FIN.
			var extra [16]byte
			if n, err := s.Read(extra[:]); n != 0 || err != io.EOF {
				errs[i] = fmt.Errorf("after status %d: read %d bytes, %v; want the stream closed", got, n, err)
			}
		}(i, c)
	}
	wg.Wait()
	var bad []string
	for i, err := range errs {
		if err != nil {
			bad = append(bad, fmt.Sprintf("%q: %v", cases[i].line, err))
		}
	}
	if len(bad) > 0 {
		return errors.New(strings.Join(bad, "; "))
	}
	h.statusLines = len(cases)
	progress("status: %d request lines answered as expected", len(cases))
	return nil
}

// echoData gives stream i its own bytes: a window of one random buffer made
// once, so that little time goes into making data while the library's
// keep-alive waits for answers.
type echoData struct{ base []byte }

const echoDataShift = 4099 // how far apart the streams' data start in the buffer

func newEchoData(streams, n int) echoData {
	b := make([]byte, n+streams*echoDataShift)
	rand.New(rand.NewSource(1000)).Read(b)
	return echoData{b}
}

func (d echoData) stream(i, n int) []byte { return d.base[i*echoDataShift : i*echoDataShift+n] }

// echoStream moves data both ways through the echo target and compares the
// digests. It closes its side only once the whole echo is in: this library's
// Read reports EOF once a locally closed stream runs dry.
func (h *hub) echoStream(data []byte) error {
	s, st, err := h.open(fmt.Sprintf("CONNECT %s:%d\n", *addr, *echoPort))
	if err != nil {
		return err
	}
	defer s.Close()
	if st != statusConnected {
		return fmt.Errorf("status %d", st)
	}
	werr := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		werr <- err
	}()
	got := sha256.New()
	n, rerr := io.CopyN(got, s, int64(len(data)))
	if err := <-werr; err != nil {
		return fmt.Errorf("write: %v", err)
	}
	if rerr != nil {
		return fmt.Errorf("read after %d bytes: %v", n, rerr)
	}
	if want := sha256.Sum256(data); !bytes.Equal(got.Sum(nil), want[:]) {
		return errors.New("echo differs from what was sent")
	}
	return nil
}

func (h *hub) runBulk() error {
	floodWant := sha256.Sum256(floodPattern(*floodBytes))
	echo := newEchoData(*numStreams, *numBytes)
	flood, st, err := h.open(fmt.Sprintf("CONNECT %s:%d\n", *addr, *floodPort))
	if err != nil {
		return fmt.Errorf("flood stream: %v", err)
	}
	defer flood.Close()
	if st != statusConnected {
		return fmt.Errorf("flood stream: status %d", st)
	}

	// The flood stream stays unread while the echo streams run.
	start := time.Now()
	errs := make([]error, *numStreams)
	var wg sync.WaitGroup
	for i := 0; i < *numStreams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			errs[i] = h.echoStream(echo.stream(i, *numBytes))
		}(i)
	}
	var pingErr error
	var maxRTT time.Duration
	pingsDone := make(chan struct{})
	go func() {
		defer close(pingsDone)
		for i := 0; i < *numPings; i++ {
			rtt, err := h.sess.Ping()
			if err != nil {
				pingErr = fmt.Errorf("ping %d: %v", i, err)
				return
			}
			if rtt > maxRTT {
				maxRTT = rtt
			}
			time.Sleep(50 * time.Millisecond)
		}
	}()
	wg.Wait()
	<-pingsDone
	for i, err := range errs {
		if err != nil {
			return fmt.Errorf("echo stream %d: %v", i, err)
		}
	}
	if pingErr != nil {
		return pingErr
	}
	elapsed := time.Since(start)
	progress("bulk: %d echo streams of %d bytes in %v (flood stream unread); %d pings, slowest %v",
		*numStreams, *numBytes, elapsed.Round(time.Millisecond), *numPings, maxRTT.Round(time.Microsecond))

	// Only the status byte was read from the flood stream so far, which is
	// too little for the library to grant more window. So one read takes all
	// the node sent since: the rest of the window, and not a byte more (the
	// library would have ended the session).
	first := make([]byte, 2*streamWindow)
	n, err := flood.Read(first)
	if err != nil {
		return fmt.Errorf("flood stream: first read: %v", err)
	}
	if n != streamWindow-1 {
		return fmt.Errorf("flood stream: %d bytes had come while it was unread, want the rest of its window, %d",
			n, streamWindow-1)
	}
	got := sha256.New()
	got.Write(first[:n])
	if m, err := io.CopyN(got, flood, int64(*floodBytes-n)); err != nil {
		return fmt.Errorf("flood stream: read after %d bytes: %v", int64(n)+m, err)
	}
	if !bytes.Equal(got.Sum(nil), floodWant[:]) {
		return errors.New("flood stream: data differs from what the target sent")
	}
	// The target closed after sending; the node must pass that on as FIN.
	var extra [16]byte
	if n, err := flood.Read(extra[:]); n != 0 || err != io.EOF {
		return fmt.Errorf("flood stream: after the data: read %d bytes, %v; want its end", n, err)
	}
	progress("bulk: flood stream read to its end, %d bytes intact", *floodBytes)
	return nil
}

// drain waits until the library has forgotten every stream, which it does
// once both sides have closed them.
func (h *hub) drain() error {
	limit := time.Now().Add(10 * time.Second)
	if limit.After(h.deadline) {
		limit = h.deadline
	}
	for h.sess.NumStreams() > 0 {
		if time.Now().After(limit) {
			return fmt.Errorf("%d streams not closed by the node", h.sess.NumStreams())
		}
		time.Sleep(10 * time.Millisecond)
	}
	return nil
}

func runHub() {
	if *token == "" {
		fail("-token is required")
	}
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	port := l.Addr().(*net.TCPAddr).Port
	srv := &hubServer{
		upgrader: websocket.Upgrader{
			ReadBufferSize:  64 * 1024,
			WriteBufferSize: 64 * 1024,
			CheckOrigin:     func(*http.Request) bool { return true },
		},
		sessions: make(chan *websocket.Conn, 1),
	}
	go http.Serve(l, srv)
	fmt.Printf("port %d\n", port)

	var ws *websocket.Conn
	select {
	case ws = <-srv.sessions:
	case <-time.After(time.Duration(*connectS) * time.Second):
		fail("the node did not connect within %d s", *connectS)
	}
	ua, _ := srv.userAgent.Load().(string)
	progress("node connected from %v, User-Agent %q", ws.RemoteAddr(), ua)
	if !strings.HasPrefix(ua, "brisel-node/") {
		fail("User-Agent %q, want brisel-node/<version>", ua)
	}

	conn := newWsConn(ws)
	logs := &libraryLog{}
	// Every ping, the keep-alive's included, must be answered within the
	// default ConnectionWriteTimeout (10 s).
	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = 100 * time.Millisecond
	cfg.MaxStreamWindowSize = streamWindow
	cfg.LogOutput = nil
	cfg.Logger = log.New(logs, "", 0)
	sess, err := yamux.Client(conn, cfg)
	if err != nil {
		fail("session: %v", err)
	}
	// The node never opens streams.
	go func() {
		if s, err := sess.AcceptStream(); err == nil {
			s.Close()
			fail("the node opened stream %d", s.StreamID())
		}
	}()

	h := &hub{sess: sess, deadline: time.Now().Add(time.Duration(*scenarioS) * time.Second), hubPort: port}
	for _, phase := range []struct {
		name string
		run  func() error
	}{{"status", h.runStatus}, {"bulk", h.runBulk}, {"drain", h.drain}} {
		if err := phase.run(); err != nil {
			fail("%s: %v", phase.name, err)
		}
		if line := logs.first(); line != "" {
			fail("%s: the library logged %q", phase.name, line)
		}
		if sess.IsClosed() {
			fail("%s: the session ended", phase.name)
		}
	}

	fmt.Println("awaiting close")
	select {
	case <-sess.CloseChan():
	case <-time.After(time.Duration(*closeS) * time.Second):
		fail("the node did not close the connection within %d s", *closeS)
	}
	code := atomic.LoadInt32(&conn.closeCode)
	// The library reports a connection that broke off as status 1006, which
	// never travels in a close frame.
	if code == 0 || code == websocket.CloseAbnormalClosure {
		fail("the connection ended without a close frame (%v)", conn.readErr)
	}
	if code != websocket.CloseNormalClosure {
		fail("the node closed with status %d, want %d", code, websocket.CloseNormalClosure)
	}
	if line := logs.first(); line != "" {
		fail("close: the library logged %q", line)
	}
	fmt.Printf("ok: %d status lines, %d echo streams of %d bytes beside a stalled flood stream of %d bytes, "+
		"%d pings, %d token rejections, closed with %d\n",
		h.statusLines, *numStreams, *numBytes, *floodBytes, *numPings, atomic.LoadInt32(&srv.rejected), code)
}

func main() {
	flag.Parse()
	if *floodBytes <= streamWindow {
		fail("-flood-bytes must exceed the stream window (%d)", streamWindow)
	}
	switch *mode {
	case "hub":
		runHub()
	case "targets":
		runTargets()
	case "bench":
		runBench()
	default:
		fail("unknown -mode %q", *mode)
	}
}
