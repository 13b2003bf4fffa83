// Command dispatch lives here (filled in by the program frame).
