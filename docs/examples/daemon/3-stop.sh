ostrid daemon stop       # posts WM_DESTROY to its window and waits until it has ended
