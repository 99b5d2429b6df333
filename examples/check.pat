0 4d 5a 90 00 ->
40 1234 ->; 44 12345678 ->
ffffffff de ad be ef ->
