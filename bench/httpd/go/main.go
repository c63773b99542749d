// Baseline for bench/httpd/run: Go's net/http answering GET /health.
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
	http.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		b, _ := json.Marshal(h)
		w.Header().Set("Content-Type", "application/json")
		w.Write(b)
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		panic(err)
	}
}
