# The page build and embedding step (filled in with the shell).
