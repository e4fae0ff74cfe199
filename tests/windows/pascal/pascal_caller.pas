{ A Free Pascal program declaring LogInformation as the Windows docs show
  and calling it once; the result is the exit code. }
program pascal_caller;

function LogInformation(p_nEventID, p_nType, p_nCategory: Int32;
  p_strSourceName, p_strXMLInfo, p_strLogName: PWideChar): Int32;
  stdcall; external 'Scribon.dll';

begin
  Halt(LogInformation(0, 0, 0, 'Pascal Caller', 'written from Free Pascal', 'PascalLog'));
end.
