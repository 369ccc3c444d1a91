// Command tovane-goclient is the comparison client of the benchmarks: the
// same flow as tovane-ssh-proxy, written the plain way on Go's standard HTTP
// client and gorilla/websocket. It reads TOVANE_API_KEY,
// TOVANE_ORGANIZATION_ID and TOVANE_REMOTE_ENDPOINT, posts verifyKey, gets
// the workspace by ID, posts the exchange, dials wss://<uri>:<port>/ssh with
// the token and relays standard input (32 KiB reads, one binary message each)
// and incoming messages to standard output until either side ends.
//
//	tovane-goclient ssh-proxy [--port N] <workspace ID>
//
// Only a bare workspace ID is resolved (no list walk); the benchmarks use
// IDs. Errors are one "Error: …" line and exit status 1.
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/gorilla/websocket"
)

const (
	readChunk      = 32 * 1024
	maxFrameHeader = 14
	requestTimeout = 30 * time.Second
	closeWait      = 5 * time.Second
	verifyPath     = "/orvanta/v1beta/workspace-tokens:verifyKey"
	exchangePath   = "/orvanta/v1beta/workspace-tokens:exchange"
	usage          = "Usage: tovane-goclient ssh-proxy [--port N] <workspace ID>\n"
)

type settings struct {
	apiKey, organizationID, endpoint string
}

func main() {
	if len(os.Args) >= 2 && (os.Args[1] == "--help" || os.Args[1] == "-h") {
		fmt.Print(usage)
		return
	}
	if err := run(os.Args[1:]); err != nil {
		fmt.Fprintf(os.Stderr, "Error: %v\n", err)
		os.Exit(1)
	}
}

func run(args []string) error {
	if len(args) == 0 || args[0] != "ssh-proxy" {
		return errors.New(strings.TrimSpace(usage))
	}
	fs := flag.NewFlagSet("ssh-proxy", flag.ContinueOnError)
	port := fs.Int("port", 443, "WebSocket port of the workspace")
	if err := fs.Parse(args[1:]); err != nil {
		return err
	}
	if fs.NArg() != 1 {
		return errors.New(strings.TrimSpace(usage))
	}
	id := fs.Arg(0)
	if strings.Contains(id, ".") {
		return fmt.Errorf("only workspace IDs are resolved here, not %q", id)
	}
	s := settings{
		apiKey:         os.Getenv("TOVANE_API_KEY"),
		organizationID: os.Getenv("TOVANE_ORGANIZATION_ID"),
		endpoint:       os.Getenv("TOVANE_REMOTE_ENDPOINT"),
	}
	if s.apiKey == "" || s.endpoint == "" {
		return errors.New("TOVANE_API_KEY and TOVANE_REMOTE_ENDPOINT must be set")
	}
	ctx := context.Background()

	var verified struct {
		OrganizationID string `json:"organizationId"`
	}
	if err := s.call(ctx, http.MethodPost, verifyPath, nil, &verified); err != nil {
		return err
	}
	if s.organizationID != "" && s.organizationID != verified.OrganizationID {
		return fmt.Errorf("the server resolved organization %s, not %s", verified.OrganizationID, s.organizationID)
	}
	var workspace struct {
		URI string `json:"uri"`
	}
	path := "/orvanta/v1beta/organizations/" + url.PathEscape(verified.OrganizationID) +
		"/workspaces/" + url.PathEscape(id)
	if err := s.call(ctx, http.MethodGet, path, nil, &workspace); err != nil {
		return err
	}
	body, err := json.Marshal(map[string]string{"workspaceId": id})
	if err != nil {
		return err
	}
	var exchanged struct {
		Token string `json:"token"`
	}
	if err := s.call(ctx, http.MethodPost, exchangePath, body, &exchanged); err != nil {
		return err
	}
	return relay(ctx, "wss://"+workspace.URI+":"+strconv.Itoa(*port)+"/ssh", exchanged.Token)
}

// call makes one authenticated JSON request on the default client (kept-alive
// connections, HTTP/2 where the server offers it) and decodes the answer.
func (s settings) call(ctx context.Context, method, path string, body []byte, out any) error {
	ctx, cancel := context.WithTimeout(ctx, requestTimeout)
	defer cancel()
	var reader io.Reader
	if body != nil {
		reader = bytes.NewReader(body)
	}
	req, err := http.NewRequestWithContext(ctx, method, s.endpoint+path, reader)
	if err != nil {
		return err
	}
	req.Header.Set("Authorization", "Bearer "+s.apiKey)
	if s.organizationID != "" {
		req.Header.Set("X-Brellix-Organization-Id", s.organizationID)
	}
	if body != nil {
		req.Header.Set("Content-Type", "application/json")
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(resp.Body)
	if err != nil {
		return err
	}
	if resp.StatusCode/100 != 2 {
		return fmt.Errorf("HTTP %d from %s: %s", resp.StatusCode, s.endpoint+path, data)
	}
	return json.Unmarshal(data, out)
}

// relay dials the workspace and pumps bytes both ways until one side ends.
func relay(ctx context.Context, wsURL, token string) error {
	dialer := websocket.Dialer{
		Proxy:            http.ProxyFromEnvironment,
		HandshakeTimeout: requestTimeout,
		ReadBufferSize:   readChunk,
		// One frame per message: the buffer holds a whole read and its header.
		WriteBufferSize: readChunk + maxFrameHeader,
	}
	conn, resp, err := dialer.DialContext(ctx, wsURL, http.Header{"Authorization": {"Bearer " + token}})
	if err != nil {
		return fmt.Errorf("websocket dial %s: %w", wsURL, err)
	}
	resp.Body.Close()
	defer conn.Close()

	upstream, downstream := make(chan error, 1), make(chan error, 1)
	go func() { // standard input to binary messages
		buf := make([]byte, readChunk)
		for {
			n, err := os.Stdin.Read(buf)
			if n > 0 {
				if werr := conn.WriteMessage(websocket.BinaryMessage, buf[:n]); werr != nil {
					upstream <- werr
					return
				}
			}
			if err == io.EOF {
				upstream <- conn.WriteMessage(websocket.CloseMessage,
					websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""))
				return
			}
			if err != nil {
				upstream <- err
				return
			}
		}
	}()
	go func() { // each message's data to standard output
		buf := make([]byte, readChunk)
		// Hide os.File's ReadFrom, which would allocate a buffer per message.
		out := struct{ io.Writer }{os.Stdout}
		for {
			_, r, err := conn.NextReader()
			if err != nil {
				if websocket.IsCloseError(err, websocket.CloseNormalClosure) {
					err = nil
				}
				downstream <- err
				return
			}
			if _, err := io.CopyBuffer(out, r, buf); err != nil {
				downstream <- err
				return
			}
		}
	}()
	select {
	case err := <-downstream:
		return err
	case err := <-upstream:
		if err != nil {
			return err
		}
		// End of input: the close is sent; give the sandbox a while to answer
		// it, passing on what it still sends.
		select {
		case <-downstream:
		case <-time.After(closeWait):
		}
		return nil
	}
}
