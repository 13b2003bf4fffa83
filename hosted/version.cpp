// The hosted server's request handling and start-up live in this folder.
