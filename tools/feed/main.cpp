// tallyglass-feed: serves an alert stream so that tallyglass can be tried without the trading
// system, a recorded day can be replayed, and tests have a real peer.
//
//   tallyglass-feed ws --listen 127.0.0.1:8765 --demo
//   tallyglass-feed ws --listen 0.0.0.0:8765 --replay day.jsonl --rate 50 --loop
//                      --api-key secret --tls-cert cert.pem --tls-key key.pem
#include "tools/feed/feed_app.h"

int main(int argc, char** argv) { return tallyglass::feed::feed_main(argc, argv); }
