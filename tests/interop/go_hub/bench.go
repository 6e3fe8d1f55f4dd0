// -mode=bench: the hub side of the relay benchmark (bench/run go_hub_relay),
// on the same libraries as the interop hub, next to a reference node in Go.
//
// It runs, inside the network namespace of tests/e2e/in_netns.sh, everything
// but the reference figures: targets on -addr (a sink that checks what
// arrives, a source that sends on a signal, a target that closes at once), a
// hub on 127.0.0.1 over ws and then wss (Go's crypto/tls, the -cert chain),
// and two nodes as child processes, each with a session of its own: brisel-node
// (-node) and the Go reference node (-go-node), both trusting -ca through
// SSL_CERT_FILE. For every transport, direction and stream count it moves
// -run-bytes through one node and then the other, -runs times alternating, and
// keeps each node's fastest run: the time from the release of all senders to
// the last byte at a receiver, and the node's utime+stime from /proc/PID/stat.
// Stream opens (CONNECT until the status byte) are timed in alternating
// blocks too.
//
// Each data frame leaves the hub the way the library writes it: its 12-byte
// header and its payload as two binary messages. The hub writes 32 KiB at a
// time to every stream and reads 32 KiB at a time.
package main

import (
	"bytes"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	benchNode     = flag.String("node", "", "bench: the brisel-node executable")
	benchGoNode   = flag.String("go-node", "", "bench: the Go reference node executable")
	benchCert     = flag.String("cert", "", "bench: the hub's certificate chain (PEM), for wss")
	benchKey      = flag.String("key", "", "bench: the hub's private key (PEM), for wss")
	benchCA       = flag.String("ca", "", "bench: the CA the nodes trust, given as SSL_CERT_FILE")
	benchBytes    = flag.Int64("run-bytes", 1<<30, "bench: bytes moved by every throughput run")
	benchRuns     = flag.Int("runs", 1, "bench: runs of every figure per node; the fastest is shown")
	benchOpens    = flag.Int("opens", 500, "bench: stream opens timed per node")
	benchWsBuffer = flag.Int("ws-buffer", 64<<10, "bench: gorilla's read and write buffers, hub and Go node")
	benchOnly     = flag.String("only", "", "bench: ws or wss alone")
	benchDir      = flag.String("direction", "", "bench: up (hub->target) or down alone")
	benchWhich    = flag.String("nodes", "both", "bench: both, brisel or go (one alone, for profiling)")
	benchMany     = flag.Bool("many-only", false, "bench: only the runs with -streams streams (for profiling)")
)

const (
	benchChunk     = 32 << 10
	patternPeriod  = 256
	benchStartWait = 20 * time.Second
	benchRunLimit  = 120 * time.Second
	benchDrainWait = 20 * time.Second
)

func benchFail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "go_hub bench: "+format+"\n", args...)
	os.Exit(1)
}

// pattern holds a chunk of data plus one period, so that the bytes at any
// offset of a stream can be compared with one slice.
var pattern = func() []byte {
	b := make([]byte, benchChunk+patternPeriod)
	for i := range b {
		b[i] = byte(i*131 + 7)
	}
	return b
}()

// ---- targets ----

// run is what the targets need to know of the transfer in progress.
type run struct {
	share   int64         // bytes per connection
	release chan struct{} // closed when senders may start
	mu      sync.Mutex
	err     error
	last    time.Time // when the last receiver had all its bytes
	wg      sync.WaitGroup
}

func (r *run) fail(err error) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.err == nil {
		r.err = err
	}
}

func (r *run) done(at time.Time) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if at.After(r.last) {
		r.last = at
	}
}

type targets struct {
	sinkPort, sourcePort, closingPort int
	mu                                sync.Mutex
	cur                               *run
}

func (t *targets) current() *run {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.cur
}

func (t *targets) set(r *run) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.cur = r
}

func listenTarget(handle func(net.Conn)) int {
	l, err := net.Listen("tcp", net.JoinHostPort(*addr, "0"))
	if err != nil {
		benchFail("target: %v (run inside tests/e2e/in_netns.sh)", err)
	}
	go func() {
		for {
			c, err := l.Accept()
			if err != nil {
				return
			}
			go handle(c)
		}
	}()
	return l.Addr().(*net.TCPAddr).Port
}

// receive reads `share` bytes of the pattern from `r` and then its end.
func receive(r io.Reader, share int64, rn *run) {
	buf := make([]byte, benchChunk)
	var got int64
	for {
		n, err := r.Read(buf)
		if n > 0 {
			if got+int64(n) > share {
				rn.fail(errors.New("more bytes than were sent"))
				return
			}
			off := got % patternPeriod
			if !bytes.Equal(buf[:n], pattern[off:off+int64(n)]) {
				rn.fail(fmt.Errorf("the bytes differ from those sent at %d", got))
				return
			}
			got += int64(n)
			if got == share {
				rn.done(time.Now())
			}
		}
		if err == io.EOF {
			break
		}
		if err != nil {
			rn.fail(fmt.Errorf("read after %d of %d bytes: %v", got, share, err))
			return
		}
	}
	if got != share {
		rn.fail(fmt.Errorf("ended after %d of %d bytes", got, share))
	}
}

// send writes `share` bytes of the pattern to `w`, 32 KiB at a time.
func send(w io.Writer, share int64, rn *run) {
	var sent int64
	for sent < share {
		n := share - sent
		if n > benchChunk {
			n = benchChunk
		}
		off := sent % patternPeriod
		if _, err := w.Write(pattern[off : off+n]); err != nil {
			rn.fail(fmt.Errorf("write after %d bytes: %v", sent, err))
			return
		}
		sent += n
	}
}

func startTargets() *targets {
	t := &targets{}
	t.sinkPort = listenTarget(func(c net.Conn) {
		defer c.Close()
		rn := t.current()
		defer rn.wg.Done()
		receive(c, rn.share, rn)
	})
	t.sourcePort = listenTarget(func(c net.Conn) {
		defer c.Close()
		rn := t.current()
		<-rn.release
		send(c, rn.share, rn)
	})
	t.closingPort = listenTarget(func(c net.Conn) { c.Close() })
	return t
}

// ---- the hub ----

type benchHub struct {
	url      string
	server   *http.Server
	upgrader websocket.Upgrader
	mu       sync.Mutex
	waiting  map[string]chan *yamux.Session // by device token
}

func (h *benchHub) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	token := strings.TrimPrefix(r.Header.Get("Authorization"), "Bearer ")
	h.mu.Lock()
	ch := h.waiting[token]
	delete(h.waiting, token)
	h.mu.Unlock()
	if r.URL.Path != "/node/connect" || ch == nil {
		http.Error(w, "bad token", http.StatusUnauthorized)
		return
	}
	ws, err := h.upgrader.Upgrade(w, r, nil)
	if err != nil {
		benchFail("upgrade: %v", err)
	}
	cfg := yamux.DefaultConfig()
	cfg.MaxStreamWindowSize = streamWindow
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(newWsConn(ws), cfg)
	if err != nil {
		benchFail("session: %v", err)
	}
	ch <- sess
}

func (h *benchHub) expect(token string) chan *yamux.Session {
	ch := make(chan *yamux.Session, 1)
	h.mu.Lock()
	h.waiting[token] = ch
	h.mu.Unlock()
	return ch
}

func startHub(tlsOn bool) *benchHub {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		benchFail("hub: %v", err)
	}
	h := &benchHub{
		upgrader: websocket.Upgrader{
			ReadBufferSize:  *benchWsBuffer,
			WriteBufferSize: *benchWsBuffer,
			CheckOrigin:     func(*http.Request) bool { return true },
		},
		waiting: map[string]chan *yamux.Session{},
	}
	h.server = &http.Server{Handler: h}
	scheme := "ws"
	if tlsOn {
		scheme = "wss"
		cert, err := tls.LoadX509KeyPair(*benchCert, *benchKey)
		if err != nil {
			benchFail("hub certificate: %v", err)
		}
		l = tls.NewListener(l, &tls.Config{Certificates: []tls.Certificate{cert}})
	}
	h.url = fmt.Sprintf("%s://%s/node/connect", scheme, l.Addr())
	go h.server.Serve(l)
	return h
}

// ---- nodes ----

type node struct {
	name string
	cmd  *exec.Cmd
	sess *yamux.Session
}

// startNode runs a node with its own settings folder under `dir` and waits
// for its session.
func startNode(name string, h *benchHub, dir string) *node {
	token := "bench-" + name
	env := []string{"SSL_CERT_FILE=" + *benchCA}
	for _, e := range os.Environ() {
		k := e[:strings.IndexByte(e, '=')]
		switch strings.ToLower(k) {
		case "ssl_cert_file", "xdg_config_home", "http_proxy", "https_proxy", "all_proxy":
			continue
		}
		env = append(env, e)
	}
	var cmd *exec.Cmd
	if name == "brisel" {
		cfg := filepath.Join(dir, name)
		if err := os.MkdirAll(filepath.Join(cfg, "brisel-node"), 0o700); err != nil {
			benchFail("%v", err)
		}
		app := fmt.Sprintf("{\"token\":%q}\n", token)
		if err := os.WriteFile(filepath.Join(cfg, "brisel-node", "app.json"), []byte(app), 0o600); err != nil {
			benchFail("%v", err)
		}
		cmd = exec.Command(*benchNode, "--hub="+h.url)
		env = append(env, "XDG_CONFIG_HOME="+cfg)
	} else {
		cmd = exec.Command(*benchGoNode, "-hub="+h.url, "-token="+token)
	}
	cmd.Env = env
	logf, err := os.Create(filepath.Join(dir, name+".log"))
	if err != nil {
		benchFail("%v", err)
	}
	cmd.Stdout = logf
	cmd.Stderr = logf
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	ch := h.expect(token)
	if err := cmd.Start(); err != nil {
		benchFail("%s node: %v", name, err)
	}
	select {
	case sess := <-ch:
		return &node{name: name, cmd: cmd, sess: sess}
	case <-time.After(benchStartWait):
		cmd.Process.Kill()
		out, _ := os.ReadFile(logf.Name())
		benchFail("the %s node did not connect to %s within %v; its output:\n%s", name, h.url, benchStartWait, out)
	}
	return nil
}

func (n *node) stop() {
	n.cmd.Process.Signal(syscall.SIGTERM)
	done := make(chan struct{})
	go func() { n.cmd.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(15 * time.Second):
		n.cmd.Process.Kill()
		<-done
	}
	n.sess.Close()
}

// cpuSeconds is utime+stime of a process from /proc/PID/stat.
func cpuSeconds(pid int) float64 {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		benchFail("%v", err)
	}
	// Fields count from the last ')': state is field 3, utime 14, stime 15.
	f := strings.Fields(string(b[bytes.LastIndexByte(b, ')')+2:]))
	utime, _ := strconv.ParseFloat(f[11], 64)
	stime, _ := strconv.ParseFloat(f[12], 64)
	return (utime + stime) / 100 // USER_HZ is 100 on Linux
}

// openStream opens a stream to `port` on the target address and returns it
// with its status byte.
func openStream(sess *yamux.Session, port int) (*yamux.Stream, byte, error) {
	s, err := sess.OpenStream()
	if err != nil {
		return nil, 0, err
	}
	s.SetDeadline(time.Now().Add(benchRunLimit))
	if _, err := fmt.Fprintf(s, "CONNECT %s\n", net.JoinHostPort(*addr, strconv.Itoa(port))); err != nil {
		s.Close()
		return nil, 0, err
	}
	var st [1]byte
	if _, err := io.ReadFull(s, st[:]); err != nil {
		s.Close()
		return nil, 0, fmt.Errorf("status byte: %v", err)
	}
	return s, st[0], nil
}

// drain waits until both sides have closed every stream of the session.
func drain(sess *yamux.Session) error {
	limit := time.Now().Add(benchDrainWait)
	for sess.NumStreams() > 0 {
		if time.Now().After(limit) {
			return fmt.Errorf("%d streams still open", sess.NumStreams())
		}
		time.Sleep(5 * time.Millisecond)
	}
	return nil
}

type transferResult struct {
	seconds, nodeCPU, hubCPU float64
}

// transfer moves `total` bytes split over `streams` streams, hub to targets
// (`up`) or the other way, through node `n`.
func transfer(t *targets, n *node, up bool, streams int, total int64) (transferResult, error) {
	rn := &run{share: total / int64(streams), release: make(chan struct{})}
	rn.wg.Add(streams)
	t.set(rn)
	port := t.sourcePort
	if up {
		port = t.sinkPort
	}
	ss := make([]*yamux.Stream, 0, streams)
	defer func() {
		for _, s := range ss {
			s.Close()
		}
	}()
	for i := 0; i < streams; i++ {
		s, st, err := openStream(n.sess, port)
		if err != nil {
			return transferResult{}, err
		}
		ss = append(ss, s)
		if st != statusConnected {
			return transferResult{}, fmt.Errorf("status %d", st)
		}
	}
	for _, s := range ss {
		s := s
		if up {
			go func() {
				<-rn.release
				send(s, rn.share, rn)
				s.Close()
			}()
		} else {
			go func() {
				defer rn.wg.Done()
				receive(s, rn.share, rn)
			}()
		}
	}
	self := os.Getpid()
	node0, hub0 := cpuSeconds(n.cmd.Process.Pid), cpuSeconds(self)
	t0 := time.Now()
	close(rn.release)
	finished := make(chan struct{})
	go func() { rn.wg.Wait(); close(finished) }()
	select {
	case <-finished:
	case <-time.After(benchRunLimit):
		return transferResult{}, errors.New("the run did not end in time")
	}
	r := transferResult{
		seconds: rn.last.Sub(t0).Seconds(),
		nodeCPU: cpuSeconds(n.cmd.Process.Pid) - node0,
		hubCPU:  cpuSeconds(self) - hub0,
	}
	if rn.err != nil {
		return r, rn.err
	}
	for _, s := range ss {
		s.Close()
	}
	ss = nil
	return r, drain(n.sess)
}

// openLatencies times `count` stream opens to a target that closes at once:
// from opening the stream to its status byte, in milliseconds.
func openLatencies(t *targets, n *node, count int) ([]float64, error) {
	ms := make([]float64, 0, count)
	for i := 0; i < count; i++ {
		t0 := time.Now()
		s, st, err := openStream(n.sess, t.closingPort)
		if err != nil {
			return nil, err
		}
		ms = append(ms, float64(time.Since(t0).Microseconds())/1e3)
		s.Close()
		if st != statusConnected {
			return nil, fmt.Errorf("status %d", st)
		}
	}
	return ms, drain(n.sess)
}

func percentile(sorted []float64, q float64) float64 {
	i := int(q*float64(len(sorted)-1) + 0.5)
	if i >= len(sorted) {
		i = len(sorted) - 1
	}
	return sorted[i]
}

// ---- the run ----

type row struct {
	name string
	best map[string]transferResult // by node
}

func runBench() {
	if *benchNode == "" || *benchGoNode == "" || *benchCA == "" || *benchCert == "" || *benchKey == "" {
		benchFail("-node, -go-node, -ca, -cert and -key are required")
	}
	if os.Getenv("BRISEL_E2E_NETNS") != "1" {
		benchFail("run inside tests/e2e/in_netns.sh: the nodes dial only public addresses")
	}
	dir, err := os.MkdirTemp("", "go_hub_bench.")
	if err != nil {
		benchFail("%v", err)
	}
	defer os.RemoveAll(dir)
	names := []string{"brisel", "go"}
	if *benchWhich != "both" {
		names = []string{*benchWhich}
	}
	t := startTargets()
	gib := float64(*benchBytes) / (1 << 30)
	fmt.Printf("brisel-node and the Go reference node relaying for a hub on yamux + gorilla/websocket;\n"+
		"targets on %s (network namespace); %.2f GiB per run; fastest of %d run(s) each, alternating\n\n",
		*addr, gib, *benchRuns)

	var rows []row
	opens := map[string]map[string][]float64{} // transport -> node -> sorted ms
	for _, tlsOn := range []bool{false, true} {
		transport := "ws"
		if tlsOn {
			transport = "wss"
		}
		if *benchOnly != "" && *benchOnly != transport {
			continue
		}
		h := startHub(tlsOn)
		nodes := map[string]*node{}
		for _, name := range names {
			nodes[name] = startNode(name, h, dir)
		}
		opens[transport] = map[string][]float64{}
		// Alternating blocks, so that both nodes see the same moments.
		const block = 50
		for done := 0; done < *benchOpens; done += block {
			k := block
			if *benchOpens-done < k {
				k = *benchOpens - done
			}
			for _, name := range names {
				ms, err := openLatencies(t, nodes[name], k)
				if err != nil {
					benchFail("%s %s: stream open: %v", transport, name, err)
				}
				opens[transport][name] = append(opens[transport][name], ms...)
			}
		}
		for _, up := range []bool{true, false} {
			if (*benchDir == "up" && !up) || (*benchDir == "down" && up) {
				continue
			}
			dirName := "target->hub"
			if up {
				dirName = "hub->target"
			}
			for _, streams := range []int{1, *numStreams} {
				if *benchMany && streams == 1 {
					continue
				}
				rw := row{
					name: fmt.Sprintf("%-3s %s, %2d stream%s", transport, dirName, streams, map[bool]string{true: "", false: "s"}[streams == 1]),
					best: map[string]transferResult{},
				}
				for i := 0; i < *benchRuns; i++ {
					for _, name := range names {
						r, err := transfer(t, nodes[name], up, streams, *benchBytes)
						if err != nil {
							benchFail("%s, %s node: %v", rw.name, name, err)
						}
						if b, ok := rw.best[name]; !ok || r.seconds < b.seconds {
							rw.best[name] = r
						}
					}
				}
				printRow(rw, names, gib)
				rows = append(rows, rw)
			}
		}
		for _, n := range nodes {
			n.stop()
		}
		h.server.Close()
	}
	fmt.Printf("  MiB/s: bytes over the time from releasing all senders to the last byte received.\n" +
		"  s/GiB: the node's utime+stime (/proc/PID/stat) per GiB relayed; hub: the same of this\n  program (hub, clients and targets).\n" +
		"  target: brisel-node at most 0.5 of the Go node's CPU per GiB, at least its throughput.\n")

	fmt.Printf("\nStream open (CONNECT until the status byte), %d opens per node\n", *benchOpens)
	fmt.Printf("  %-22s %10s %10s %10s %10s %8s %8s\n", "", "p50 ms", "p99 ms", "Go p50", "Go p99", "p99/Go", "target")
	for _, transport := range []string{"ws", "wss"} {
		o, ok := opens[transport]
		if !ok {
			continue
		}
		for _, name := range names {
			sort.Float64s(o[name])
		}
		if len(names) < 2 {
			fmt.Printf("  %-22s %10.3f %10.3f\n", transport+" "+names[0], percentile(o[names[0]], 0.5), percentile(o[names[0]], 0.99))
			continue
		}
		b, g := o["brisel"], o["go"]
		ratio := percentile(b, 0.99) / percentile(g, 0.99)
		fmt.Printf("  %-22s %10.3f %10.3f %10.3f %10.3f %7.2fx %8s\n", transport, percentile(b, 0.5), percentile(b, 0.99),
			percentile(g, 0.5), percentile(g, 0.99), ratio, verdict(ratio <= 0.5))
	}
	fmt.Printf("  target: brisel-node's p99 at most half the Go node's.\n")
}

func verdict(ok bool) string {
	if ok {
		return "ok"
	}
	return "MISSED"
}

var headerPrinted bool

func printRow(rw row, names []string, gib float64) {
	if !headerPrinted {
		headerPrinted = true
		fmt.Printf("  %-27s %18s %18s %16s %12s\n", "", "brisel-node", "Go node", "brisel/Go", "hub s/GiB")
		fmt.Printf("  %-27s %8s %9s %8s %9s %7s %8s %6s %6s %6s\n", "", "MiB/s", "s/GiB", "MiB/s", "s/GiB",
			"CPU", "speed", "target", "brisel", "Go")
	}
	mib := func(r transferResult) float64 { return float64(*benchBytes) / (1 << 20) / r.seconds }
	if len(names) < 2 {
		r := rw.best[names[0]]
		fmt.Printf("  %-27s %8.0f %9.3f   (%s only; hub %.3f s/GiB)\n", rw.name, mib(r), r.nodeCPU/gib, names[0], r.hubCPU/gib)
		return
	}
	b, g := rw.best["brisel"], rw.best["go"]
	cpu := (b.nodeCPU / gib) / (g.nodeCPU / gib)
	speed := mib(b) / mib(g)
	fmt.Printf("  %-27s %8.0f %9.3f %8.0f %9.3f %6.2fx %7.2fx %6s %6.2f %6.2f\n", rw.name, mib(b), b.nodeCPU/gib,
		mib(g), g.nodeCPU/gib, cpu, speed, verdict(cpu <= 0.5 && speed >= 1), b.hubCPU/gib, g.hubCPU/gib)
}
