# powershell completion for @PROG@
# Load it with: @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, after the program name, as typed values.
    $Words = @()
    foreach ($Element in @($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($Element.Extent.StartOffset -ge $CursorPosition) { break }
        if ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $Words += $Element.Value
        } else {
            $Words += $Element.Extent.Text
        }
    }
    if ($WordToComplete -eq '') {
        # Older PowerShell drops empty arguments to native programs.
        if ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $Words += '""'
        } else {
            $Words += ''
        }
    }

    $Lines = @(& '@PROG@' '@REQUEST@' @Words 2>$null)
    if ($Lines.Count -eq 0) { return }
    if ($Lines[-1] -notmatch '^:(\d+)$') { return }
    $Directive = [int]$Matches[1]
    if ($Directive -band 1) { return }

    $Choices = @($Lines | Select-Object -SkipLast 1)
    if ($Choices.Count -eq 0) {
        # An empty choice keeps PowerShell from offering file names.
        if ($Directive -band 2) { '' }
        return
    }
    foreach ($Line in $Choices) {
        $Name, $Description = $Line -split "`t", 2
        if (-not $Description) { $Description = $Name }
        [System.Management.Automation.CompletionResult]::new($Name, $Name, 'ParameterValue', $Description)
    }
}
