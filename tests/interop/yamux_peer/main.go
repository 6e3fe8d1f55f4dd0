// Command yamux_peer is the independent side of the multiplexer interop test:
// the same scenario as mux_interop_peer, built on github.com/hashicorp/yamux.
//
// One peer listens on 127.0.0.1 (port 0; it prints "port N" first), the other
// connects. The opener (-mode=open) opens -streams streams; the first is the
// stall stream (first byte 'S', -stall-bytes long), the others echo streams
// ('E', -bytes long). Every stream carries the same deterministic pattern on
// both implementations. The acceptor (-mode=accept) echoes every E stream and
// leaves the S stream unread until all E streams have been echoed, so S's
// window stays full while the others run. This library's Read reports EOF
// once a locally closed stream's buffer runs dry, so this opener sends each
// FIN only after the whole echo is in; ours half-closes as soon as it has
// written.
//
// This side also pings the peer -pings times and keeps its own keep-alive at
// 100 ms, so the peer's ping answers are exercised all along.
//
// Exit status 0 and a last line starting with "ok:" on success; any error,
// mismatch or the -deadline-s limit prints "error: ..." and exits 1.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

const (
	streamWindow = 256 * 1024
	writeChunk   = 32 * 1024 // divides the window, so a stalled writer stops exactly at it
	readChunk    = 64 * 1024
)

var (
	listen     = flag.Bool("listen", false, "listen on 127.0.0.1 (ephemeral port, printed as \"port N\")")
	connect    = flag.Int("connect", 0, "connect to this port on 127.0.0.1")
	mode       = flag.String("mode", "", "open: open the streams; accept: echo them")
	numStreams = flag.Int("streams", 16, "streams in all, the stall stream included")
	numBytes   = flag.Int("bytes", 4<<20, "bytes on each echo stream")
	stallBytes = flag.Int("stall-bytes", 1<<20, "bytes on the stall stream")
	numPings   = flag.Int("pings", 5, "explicit pings to send")
	deadlineS  = flag.Int("deadline-s", 60, "the whole run must end within this many seconds")
)

func fatalf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "error: "+format+"\n", args...)
	os.Exit(1)
}

// fillPattern writes bytes [offset, offset+len(out)) of stream `index`'s
// pattern: byte i is byte i%8 (little-endian) of splitmix64 output number i/8.
func fillPattern(index int, offset int, out []byte) {
	seed := uint64(index) * 0xD1B54A32D192ED03
	var word [8]byte
	for i := range out {
		pos := offset + i
		if i == 0 || pos%8 == 0 {
			z := seed + uint64(pos/8+1)*0x9E3779B97F4A7C15
			z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
			z = (z ^ (z >> 27)) * 0x94D049BB133111EB
			z ^= z >> 31
			binary.LittleEndian.PutUint64(word[:], z)
		}
		out[i] = word[pos%8]
	}
}

func streamSize(index int) (kind byte, size int) {
	if index == 0 {
		return 'S', *stallBytes
	}
	return 'E', *numBytes
}

func mib(n int64) string { return fmt.Sprintf("%.6g MiB", float64(n)/(1<<20)) }

type pinger struct {
	done     chan struct{}
	answered int
}

// startPings sends the explicit pings, spaced so that they overlap the bulk
// transfer; every one must be answered.
func startPings(sess *yamux.Session, n int) *pinger {
	p := &pinger{done: make(chan struct{})}
	go func() {
		defer close(p.done)
		for i := 0; i < n; i++ {
			if _, err := sess.Ping(); err != nil {
				fatalf("ping %d: %v", i, err)
			}
			p.answered++
			time.Sleep(50 * time.Millisecond)
		}
	}()
	return p
}

// ---- opener ----

type openerState struct {
	mu          sync.Mutex
	echoWritten int   // echo streams whose data is all written
	stallSent   int64 // bytes of the stall stream the library has taken
	stallEchoed int64 // bytes of its echo received
	// The two above when the last echo stream had written all its data. Its
	// FIN is not out yet then, so the acceptor cannot have touched the stall
	// stream.
	stallSentAtEnd int64
	stallEchoAtEnd int64
	total          int64
}

// windowSettles tells whether the stall stream, opened and written first, has
// certainly filled its window by the time the echo streams are through: so
// once each of them carries several windows. With less, only the upper bound
// is certain.
func windowSettles() bool { return *numStreams > 1 && *numBytes >= 4*streamWindow }

func runOpener(sess *yamux.Session, p *pinger) {
	st := &openerState{}
	var wg sync.WaitGroup
	for i := 0; i < *numStreams; i++ {
		s, err := sess.OpenStream()
		if err != nil {
			fatalf("open stream %d: %v", i, err)
		}
		wg.Add(1)
		go func(i int, s *yamux.Stream) {
			defer wg.Done()
			openerStream(i, s, st)
		}(i, s)
	}
	wg.Wait()

	// Both FINs have crossed once the library forgets a stream.
	for limit := time.Now().Add(10 * time.Second); sess.NumStreams() > 0; {
		if time.Now().After(limit) {
			fatalf("%d streams still open after every echo came back", sess.NumStreams())
		}
		time.Sleep(10 * time.Millisecond)
	}
	<-p.done

	if *numStreams > 1 {
		want := int64(min(streamWindow, *stallBytes))
		if st.stallEchoAtEnd != 0 {
			fatalf("stall stream echo began (%d bytes) before the echo streams were written", st.stallEchoAtEnd)
		}
		if st.stallSentAtEnd > want || (windowSettles() && st.stallSentAtEnd != want) {
			fatalf("stall stream had %d bytes taken while stalled, want exactly one window (%d)",
				st.stallSentAtEnd, want)
		}
	}
	sess.Close()
	fmt.Printf("ok: %d streams, %s each way, digests match, stall stream held at %d KiB while %d others were sent, pings answered %d\n",
		*numStreams, mib(st.total), st.stallSentAtEnd/1024, *numStreams-1, p.answered)
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func openerStream(index int, s *yamux.Stream, st *openerState) {
	kind, size := streamSize(index)
	stall := kind == 'S'
	sent := make(chan []byte, 1)
	go func() {
		h := sha256.New()
		buf := make([]byte, writeChunk)
		for off := 0; off < size; {
			n := min(writeChunk, size-off)
			fillPattern(index, off, buf[:n])
			if off == 0 {
				buf[0] = kind
			}
			h.Write(buf[:n])
			if _, err := s.Write(buf[:n]); err != nil {
				fatalf("stream %d: write at %d: %v", s.StreamID(), off, err)
			}
			off += n
			if stall {
				st.mu.Lock()
				st.stallSent += int64(n)
				st.mu.Unlock()
			}
		}
		if !stall {
			st.mu.Lock()
			st.echoWritten++
			if st.echoWritten == *numStreams-1 {
				st.stallSentAtEnd = st.stallSent
				st.stallEchoAtEnd = st.stallEchoed
			}
			st.mu.Unlock()
		}
		sent <- h.Sum(nil)
	}()

	// This library's Read reports EOF as soon as its buffer runs dry once the
	// stream is closed locally, so FIN goes out only after the whole echo is in.
	h := sha256.New()
	buf := make([]byte, readChunk)
	got := 0
	for got < size {
		n, err := s.Read(buf[:min(readChunk, size-got)])
		h.Write(buf[:n])
		got += n
		if stall && n > 0 {
			st.mu.Lock()
			st.stallEchoed += int64(n)
			st.mu.Unlock()
		}
		if err != nil {
			fatalf("stream %d: echo ended after %d of %d bytes: %v", s.StreamID(), got, size, err)
		}
	}
	sentSum := <-sent
	if err := s.Close(); err != nil {
		fatalf("stream %d: close: %v", s.StreamID(), err)
	}
	if n, err := io.Copy(io.Discard, s); n > 0 || err != nil {
		fatalf("stream %d: %d bytes past the echo (%v)", s.StreamID(), n, err)
	}
	if !bytes.Equal(sentSum, h.Sum(nil)) {
		fatalf("stream %d: digest of the echo %x differs from what was sent %x", s.StreamID(), h.Sum(nil), sentSum)
	}

	st.mu.Lock()
	st.total += int64(size)
	st.mu.Unlock()
}

// ---- acceptor ----

type acceptorState struct {
	mu         sync.Mutex
	echoDone   int
	allEchoed  chan struct{} // closed when every E stream is echoed
	stallSeen  bool
	stallAfter int
	total      int64
}

func runAcceptor(sess *yamux.Session, p *pinger) {
	st := &acceptorState{allEchoed: make(chan struct{})}
	if *numStreams == 1 {
		close(st.allEchoed)
	}
	var wg sync.WaitGroup
	for i := 0; i < *numStreams; i++ {
		s, err := sess.AcceptStream()
		if err != nil {
			fatalf("accept stream %d: %v", i, err)
		}
		wg.Add(1)
		go func(s *yamux.Stream) {
			defer wg.Done()
			acceptorStream(s, st, p)
		}(s)
	}
	wg.Wait()
	if !st.stallSeen {
		fatalf("no stall stream among the %d streams", *numStreams)
	}
	// The opener ends the session once every echo is back.
	select {
	case <-sess.CloseChan():
	case <-time.After(10 * time.Second):
		fatalf("the opener did not end the session")
	}
	fmt.Printf("ok: %d streams echoed, %s each way, stall stream resumed after %d others, pings answered %d\n",
		*numStreams, mib(st.total), st.stallAfter, p.answered)
}

func acceptorStream(s *yamux.Stream, st *acceptorState, p *pinger) {
	// One byte does not reopen the window: the stall stream stays full.
	kind := make([]byte, 1)
	if _, err := io.ReadFull(s, kind); err != nil {
		fatalf("stream %d: no kind byte: %v", s.StreamID(), err)
	}
	switch kind[0] {
	case 'E':
	case 'S':
		st.mu.Lock()
		if st.stallSeen {
			st.mu.Unlock()
			fatalf("stream %d: a second stall stream", s.StreamID())
		}
		st.stallSeen = true
		st.mu.Unlock()
		<-st.allEchoed
		st.mu.Lock()
		st.stallAfter = st.echoDone
		st.mu.Unlock()
	default:
		fatalf("stream %d: unknown kind byte %q", s.StreamID(), kind[0])
	}
	if _, err := s.Write(kind); err != nil {
		fatalf("stream %d: write: %v", s.StreamID(), err)
	}
	n, err := io.CopyBuffer(s, s, make([]byte, readChunk))
	if err != nil {
		fatalf("stream %d: echo after %d bytes: %v", s.StreamID(), n+1, err)
	}
	if kind[0] == 'S' {
		// Keep the session up until the pings are through.
		<-p.done
	}
	if err := s.Close(); err != nil {
		fatalf("stream %d: close: %v", s.StreamID(), err)
	}

	st.mu.Lock()
	defer st.mu.Unlock()
	st.total += n + 1
	if kind[0] == 'E' {
		st.echoDone++
		if st.echoDone == *numStreams-1 {
			close(st.allEchoed)
		} else if st.echoDone > *numStreams-1 {
			fatalf("more than %d echo streams", *numStreams-1)
		}
	}
}

func main() {
	flag.Parse()
	if *mode != "open" && *mode != "accept" {
		fatalf("-mode must be open or accept")
	}
	if *listen == (*connect != 0) {
		fatalf("give exactly one of -listen and -connect=PORT")
	}
	if *numStreams < 1 || *numBytes < 1 || *stallBytes < 1 || *numPings < 0 {
		fatalf("-streams, -bytes and -stall-bytes must be positive")
	}
	time.AfterFunc(time.Duration(*deadlineS)*time.Second, func() {
		fatalf("not done within %d s", *deadlineS)
	})

	var conn net.Conn
	var err error
	if *listen {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fatalf("listen: %v", err)
		}
		fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
		conn, err = l.Accept()
		if err != nil {
			fatalf("accept: %v", err)
		}
		l.Close()
	} else {
		conn, err = net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", *connect))
		if err != nil {
			fatalf("connect: %v", err)
		}
	}

	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = 100 * time.Millisecond
	cfg.ConnectionWriteTimeout = 5 * time.Second
	var sess *yamux.Session
	if *mode == "open" {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fatalf("session: %v", err)
	}
	p := startPings(sess, *numPings)
	if *mode == "open" {
		runOpener(sess, p)
	} else {
		runAcceptor(sess, p)
	}
}
