$ErrorActionPreference = 'Continue'
$log = @log@
$appPid = @pid@
$setup = @setup@
$relaunch = @relaunch@

function Write-UpdateLog([string]$message) {
    try {
        Add-Content -LiteralPath $log -Value ((Get-Date -Format o) + ' ' + $message) -Encoding UTF8 -ErrorAction Stop
    } catch {
    }
}

Write-UpdateLog ('Updater helper started (waiting for PID ' + $appPid + ')')
$waitedMs = 0
while (Get-Process -Id $appPid -ErrorAction SilentlyContinue) {
    Start-Sleep -Milliseconds 250
    $waitedMs += 250
    if ($waitedMs -gt 120000) {
        Write-UpdateLog ('Timed out waiting for PID ' + $appPid + ' to exit')
        break
    }
}

# Give Windows a moment to release its file locks on KIV.exe.
Start-Sleep -Seconds 2

Write-UpdateLog ('Starting silent setup: ' + $setup)
try {
    $process = Start-Process -FilePath $setup -ArgumentList '/S' -Wait -PassThru -ErrorAction Stop
    $exitCode = if ($null -eq $process) { 'null' } else { $process.ExitCode }
    Write-UpdateLog ('Setup finished with exit code ' + $exitCode)
    if (($null -eq $process) -or (($null -ne $process.ExitCode) -and ($process.ExitCode -ne 0))) {
        Write-UpdateLog 'Setup reported failure; relaunching previous app anyway'
    }
} catch {
    Write-UpdateLog ('Setup threw: ' + $_.Exception.Message)
}

Write-UpdateLog ('Relaunching: ' + $relaunch)
try {
    Start-Process -FilePath $relaunch -ErrorAction Stop
    Write-UpdateLog 'Relaunch started'
} catch {
    Write-UpdateLog ('Relaunch failed: ' + $_.Exception.Message)
    exit 1
}
exit 0
