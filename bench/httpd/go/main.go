// Baseline for bench/httpd/run and bench/serve/run: Go's net/http
// answering GET /health, with the bytes of the file named second when one
// is.
//   health-go PORT [BODY_FILE]
package main

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"net/http"
	"os"
)

type health struct {
	OK       bool   `json:"ok"`
	Version  string `json:"version"`
	Instance string `json:"instance"`
}

func main() {
	raw := make([]byte, 16)
	rand.Read(raw)
	h := health{OK: true, Version: "0.0.1", Instance: hex.EncodeToString(raw)}
	var fixed []byte
	if len(os.Args) > 2 {
		b, err := os.ReadFile(os.Args[2])
		if err != nil {
			panic(err)
		}
		fixed = b
	}
	http.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		b := fixed
		if b == nil {
			b, _ = json.Marshal(h)
		}
		w.Header().Set("Content-Type", "application/json")
		w.Write(b)
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		panic(err)
	}
}
