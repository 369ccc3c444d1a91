// A small REST service on Go's standard library, the way a real one is
// often written: HTTP/2 offered through ALPN, and handlers that answer
// without reading the request body. Go's server then resets the stream
// (RST_STREAM NO_ERROR) when the client's body has not all arrived by the
// time the answer is out, as HTTP/2 allows.
//
//	h2early -cert server.pem -key server-key.pem -log requests.log
//
// It listens on a free loopback port, prints that port on the first line of
// standard output, and appends "<protocol> <method> <path>" per request to
// the log file.
package main

import (
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"sync"
)

func main() {
	cert := flag.String("cert", "", "server certificate (PEM)")
	key := flag.String("key", "", "server key (PEM)")
	logPath := flag.String("log", "", "request log")
	flag.Parse()

	logFile, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		log.Fatal(err)
	}
	var mu sync.Mutex
	answer := func(body string) http.HandlerFunc {
		return func(w http.ResponseWriter, r *http.Request) {
			mu.Lock()
			fmt.Fprintf(logFile, "%s %s %s\n", r.Proto, r.Method, r.URL.Path)
			mu.Unlock()
			w.Header().Set("Content-Type", "application/json")
			fmt.Fprintln(w, body)
		}
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/orvanta/v1beta/workspace-tokens:verifyKey",
		answer(`{"organizationId":"org-1","userID":"user-1"}`))
	mux.HandleFunc("/orvanta/v1beta/organizations/org-1/workspaces/ws-1",
		answer(`{"uri":"127.0.0.1"}`))
	mux.HandleFunc("/orvanta/v1beta/workspace-tokens:exchange", answer(`{"token":"ws-token"}`))

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	log.Fatal((&http.Server{Handler: mux}).ServeTLS(ln, *cert, *key))
}
