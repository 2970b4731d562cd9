// Files and folders dropped on the window wait here for their receivers: the layer
// lists them, peer clicks choose receivers, and Send hands them to the core.
//
// Native events are taken through ZelkUtils.on_native: the core may still be
// inside the call that raised them, so handlers run on the next turn.
(function () {
  'use strict';

  quorlin_app.directive('pendingFilesToSend', ['$rootScope', '$timeout', '$translate', '$window', 'ZelkBridge',
    'ZelkPeers', 'ZelkUtils', 'ZelkActionSheet', 'ZelkFocus',
    function ($rootScope, $timeout, $translate, $window, ZelkBridge, ZelkPeers, ZelkUtils, ZelkActionSheet, ZelkFocus) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/pending_files_to_send.html',
        link: function (scope, element) {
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
                if ($rootScope.page !== 'pending_files') $rootScope.page_under = $rootScope.page;
                $rootScope.page = 'pending_files';
              });
            });
          }

          // The element that had the focus before the layer showed.
          var focus_before = null;

          // Back to the view beneath, as the person left it.
          scope.cancel = function () {
            scope.pending_files = [];
            scope.selected_peers = [];
            update_selections();
            ZelkBridge.request('/clear_pending_files', {}, angular.noop);
            $rootScope.page = $rootScope.page_under || '';
            var before = focus_before;
            focus_before = null;
            ZelkFocus.when_shown(function () {
              return before && document.body.contains(before) ? before : null;
            });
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
            focus_before = null;
            ZelkFocus.when_shown(function () { return document.querySelector('chat .message_box'); });
          };

          // Keys while the layer shows: it takes the focus, Tab stays in it, and
          // Escape closes it as Cancel does. What takes the focus first never throws
          // the files away: the receivers list, or Send while no receiver is listed
          // yet (Send without a receiver only asks for one).
          scope.$watch(function () { return $rootScope.page; }, function (page, was) {
            if (page !== 'pending_files' || was === page) return;
            if (!element[0].contains(document.activeElement)) focus_before = document.activeElement;
            $timeout(function () {
              var first = element[0].querySelector('tr.devicesection[tabindex="0"]') ||
                element[0].querySelector('.pending_send');
              if (first) first.focus();
            });
          });
          function on_key(event) {
            if ($rootScope.page !== 'pending_files' || ZelkActionSheet.state.open) return;
            if ((event.which || event.keyCode) === 27) {
              // The key must not go on to whatever takes the focus back (a text box).
              event.preventDefault();
              scope.$apply(scope.cancel);
            }
            else quorlin_keep_focus_in(element[0], event);
          }
          // On the window: the page's document-event shim drops the document's own listeners.
          angular.element($window).on('keydown', on_key);
          scope.$on('$destroy', function () { angular.element($window).off('keydown', on_key); });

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
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/pending_files_and_peers.html'
    };
  });
})();
