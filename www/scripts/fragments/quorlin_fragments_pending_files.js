// Files and folders dropped on the window wait here for their receivers: the layer
// lists them, peer clicks choose receivers, and Send hands them to the core.
//
// Native events are taken through ZelkUtils.on_native: the core may still be
// inside the call that raised them, so handlers run on the next turn.
(function () {
  'use strict';

  quorlin_app.directive('pendingFilesToSend', ['$rootScope', '$timeout', '$translate', 'ZelkBridge', 'ZelkPeers',
    'ZelkUtils',
    function ($rootScope, $timeout, $translate, ZelkBridge, ZelkPeers, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        template: '<pending-files-and-peers></pending-files-and-peers>',
        link: function (scope) {
          scope.pending_files = [];
          scope.selected_peers = [];
          scope.data_peers = {};
          scope.all_peer_ids = [];
          scope.last_pull_devices = 0;

          function update_selections() {
            angular.forEach(scope.data_peers, function (record, id) {
              record.selected = scope.selected_peers.indexOf(id) !== -1;
            });
          }

          function update_files() {
            ZelkBridge.request('/get_pending_files', {}, function (reply) {
              var files = reply && reply.files;
              if (!angular.isArray(files) || files.length === 0) return;
              scope.$evalAsync(function () {
                scope.pending_files = files;
                $rootScope.page = 'pending_files';
              });
            });
          }

          scope.cancel = function () {
            scope.pending_files = [];
            scope.selected_peers = [];
            update_selections();
            ZelkBridge.request('/clear_pending_files', {}, angular.noop);
            $rootScope.page = '';
          };

          scope.send = function () {
            if (scope.selected_peers.length === 0) {
              ZelkUtils.toast('error', $translate.instant('_oops'), $translate.instant('_select_a_receiver'), 3000);
              return;
            }
            var receivers = scope.selected_peers;
            ZelkBridge.request('/upload_pending_files', { selected_peers: receivers }, angular.noop);
            $rootScope.page = '';
            scope.selected_peers = [];
            update_selections();
            // On the next turn, so that a peer list that the page change brings
            // back (small windows) is there to open the first receiver's chat.
            $timeout(function () { $rootScope.$broadcast('peer_clicked', receivers[0]); });
          };

          // The layer lives hidden for the page's whole life: its receivers list is
          // pulled only while it is shown, and once more each time it shows.
          function shown() { return $rootScope.page === 'pending_files'; }
          function refresh() {
            if (shown()) ZelkPeers.update_peers(scope);
          }
          // A pull brings its own update cycle: the events need none each.
          var quiet = { digest: false };

          function start() {
            scope.$watch(shown, function (now) {
              if (now) ZelkPeers.update_peers(scope);
            });
            ZelkUtils.on_native(scope, 'new_chat', refresh, quiet);
            ZelkUtils.on_native(scope, 'peers_updated', refresh, quiet);
            ZelkUtils.on_native(scope, 'pending_files_updated', function () {
              update_selections();
              refresh();
              update_files();
            });
            scope.$on('peer_clicked', function (event, id) {
              if ($rootScope.page !== 'pending_files' || !id) return;
              var at = scope.selected_peers.indexOf(id);
              if (at === -1) scope.selected_peers.push(id);
              else scope.selected_peers.splice(at, 1);
              update_selections();
            });
            update_files();
          }
          ZelkUtils.when_translated(start);
        }
      };
    }]);

  quorlin_app.directive('pendingFilesAndPeers', function () {
    var header = 'height: 30px; padding: 5px; background: #333333; color: white;';
    return {
      restrict: 'E',
      template:
        '<div class="pending_files" style="position: absolute; top: 0; left: 0; right: 0; bottom: 0;' +
        '     background: #f5f5f5;">' +
        '  <div style="position: absolute; top: 0; left: 0; right: 0; height: 50%;">' +
        '    <div class="pending_files_header" style="' + header + '">' +
        '      {{ \'_files\' | translate }} : ({{ pending_files.length }})</div>' +
        '    <div style="position: absolute; top: 30px; left: 0; right: 0; bottom: 0; overflow-y: auto; padding: 10px;">' +
        '      <table class="pending_file" ng-repeat="file in pending_files track by $index" style="width: 100%;' +
        '             border: 1px solid #cdcdcd; border-radius: 5px; margin-top: 5px; background: white;"><tr>' +
        '        <td style="width: 50px; border-right: 1px solid #cdcdcd; text-align: center;">' +
        '          <img src="images/icons/upload.png" alt="" style="width: 40px;"></td>' +
        '        <td class="pending_file_name secondary-text-color" ng-bind="file.path | basename"' +
        '            style="font-size: 16px; word-break: break-all; padding-left: 5px;"></td>' +
        '      </tr></table>' +
        '    </div>' +
        '  </div>' +
        '  <div style="position: absolute; top: 50%; left: 0; right: 0; bottom: 0; border-top: 1px solid black;' +
        '       box-shadow: 0 -3px 10px rgba(0,0,0,0.3);">' +
        '    <div class="pending_receivers_header" style="' + header + '">' +
        '      {{ \'_receivers\' | translate }}: ({{ selected_peers.length }})</div>' +
        '    <div style="position: absolute; top: 30px; left: 0; right: 0; bottom: 50px; overflow-y: auto;">' +
        '      <devices-empty ng-if="all_peer_ids.length === 0"></devices-empty>' +
        '      <devices ng-if="all_peer_ids.length > 0"></devices>' +
        '    </div>' +
        '    <div style="position: absolute; left: 0; right: 0; bottom: 0; height: 50px; background: #333;' +
        '         display: flex; color: white; line-height: 50px; text-align: center; cursor: pointer;">' +
        '      <div class="pending_cancel" ng-click="cancel()" style="flex: 1; background: red;">' +
        '        {{ \'_cancel\' | translate }}</div>' +
        '      <div class="pending_send" ng-click="send()" style="flex: 1;"' +
        '           ng-style="{ background: selected_peers.length > 0 ? \'#2196F3\' : \'#aeaeae\' }">' +
        '        {{ \'_send\' | translate }}</div>' +
        '    </div>' +
        '  </div>' +
        '</div>'
    };
  });
})();
